// The tools' message lines: a user's name shown in one line whatever bytes it
// holds.
#pragma once

#include <string>

namespace qrn {

// `text` as one line a terminal shows as written: every byte that is no
// printable text (a newline, a tab, a carriage return, another control
// character, DEL, a C1 control or a line separator in UTF-8, a byte that is
// not part of a valid UTF-8 character) as \xNN, a backslash as \\;
// everything else as it is. What it shows reads back to one text: a name
// that holds the four characters \x0a shows as \\x0a, one with a newline as
// \x0a. Every tool's message line goes through it once, at the end (the
// names in a line are put in as they are), so that a name never cuts the line
// in two nor hides what it holds.
std::string Printable(const std::string& text);

}  // namespace qrn
