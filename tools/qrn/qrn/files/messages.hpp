// The tools' message lines: a user's name shown in one line whatever bytes it
// holds.
#pragma once

#include <string>

namespace qrn {

// `text` as one line a terminal shows as written: every byte that is no
// printable text (a newline, a tab, a carriage return, another control
// character, DEL, a C1 control or a line separator in UTF-8, a byte that is
// not part of a valid UTF-8 character) as \xNN; everything else as it is.
// Applying it again changes nothing. Every tool's message line goes through
// it, so that a name never cuts the line in two nor hides what it holds.
std::string Printable(const std::string& text);

}  // namespace qrn
