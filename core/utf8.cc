/*
 * Counts, cuts and validates UTF-8 without decoding to another form. Counting and cutting rely
 * only on telling continuation bytes from the rest, so they also accept malformed text;
 * IsValidUtf8 alone checks the encoding itself.
 */
#include "core/utf8.h"

namespace brimvale {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsContinuation(static_cast<unsigned char>(text[i])) || i == 0) ++count;
  }
  return count;
}

std::string_view Utf8Prefix(std::string_view text, size_t max_characters) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && IsContinuation(static_cast<unsigned char>(text[i]))) continue;
    // The limit is tested where the next character starts, so the last one keeps its trailing
    // bytes: C3 A9 61 with a limit of 1 gives C3 A9.
    if (count == max_characters) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string_view Utf8PrefixBytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped; while it continues a character, the cut moves back. E2 82
  // AC with a limit of 2 ends up empty.
  size_t end = max_bytes;
  while (end > 0 && IsContinuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra;
    unsigned min;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if (!IsContinuation(d)) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values
    // past U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace brimvale
