// The tools' message lines, one line each whatever a name holds.
#include "qrn/files/messages.hpp"

namespace qrn {

namespace {

void Escape(std::string& out, unsigned char c) {
  const char* digits = "0123456789abcdef";
  out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
}

// The length of the valid UTF-8 character at `at` and its code point, or 0.
size_t Character(const std::string& text, size_t at, unsigned* code) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t n = 0;
  unsigned low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    *code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    *code = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;   // (no overlong form)
    if (lead == 0xed) high = 0x9f;  // (no surrogate)
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    *code = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[at + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return 0;
    *code = (*code << 6) | (c & 0x3f);
  }
  return n;
}

}  // namespace

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) Escape(out, c);
      else if (c == '\\') out += "\\\\";  // (so that \xNN always stands for one byte)
      else out += static_cast<char>(c);
      ++at;
      continue;
    }
    unsigned code = 0;
    const size_t n = Character(text, at, &code);
    const bool shown = n != 0 && !(code >= 0x80 && code <= 0x9f) && code != 0x2028 && code != 0x2029;
    for (size_t k = 0; k < (n != 0 ? n : 1); ++k) {
      if (shown) out += text[at + k];
      else Escape(out, static_cast<unsigned char>(text[at + k]));
    }
    at += n != 0 ? n : 1;
  }
  return out;
}

}  // namespace qrn
