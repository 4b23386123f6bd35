#include "patch/names.h"

#include <cstdio>

#include "core/utf8.h"
#include "patch/engine_state.h"

namespace brimvale::patch {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The length of the UTF-8 character at text[at], or 0 when none starts there.
size_t CharacterLength(std::string_view text, size_t at) {
  // The size bound makes a character cut off at the end of the text give 0.
  for (size_t n = 1; n <= 4 && at + n <= text.size(); ++n)
    if (IsValidUtf8(text.substr(at, n))) return n;
  return 0;
}

}  // namespace

bool has_refused_bytes(std::string_view name) {
  if (!IsValidUtf8(name)) return true;
  for (unsigned char c : name)
    if (IsControl(c)) return true;
  return false;
}

std::string printable_name(std::string_view name) {
  std::string out;
  for (size_t at = 0; at < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    const size_t n = IsControl(c) ? 0 : CharacterLength(name, at);
    if (n == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
      // Only one byte is passed over, so the next is judged afresh: C3 41 becomes \xC3A.
      ++at;
    } else {
      // Doubling keeps a literal \x0A in a name distinct from an escaped newline.
      if (c == '\\') out += '\\';
      out.append(name.substr(at, n));
      at += n;
    }
  }
  return out;
}

void set_refused_name_callback(RefusedNameCallback callback) {
  engine_state().process.refused_name_callback = callback;
}

std::string refuse_name(std::string_view parent, std::string_view name) {
  std::string shown =
      parent.empty() ? printable_name(name) : printable_name(parent) + "\\" + printable_name(name);
  if (RefusedNameCallback callback = engine_state().process.refused_name_callback) callback(shown);
  return shown;
}

}  // namespace brimvale::patch
