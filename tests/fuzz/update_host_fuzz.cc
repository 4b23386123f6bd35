// What the update host hands the launcher before its signature is checked: the first byte
// chooses the version file (filever.txt) or the updater signature's trusted comment; the rest
// is its text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bootstrap/bootstrap_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  uint32_t version = 0xDEADBEEF;
  if (data[0] & 1) {
    const bool named = brimvale::ParseSignedVersion(text, &version);
    // A comment that names a version starts with it; one that does not leaves the value alone.
    if (named != (text.substr(0, 8) == "version ") && named) __builtin_trap();
    if (!named && version != 0xDEADBEEF) __builtin_trap();
  } else {
    const bool named = brimvale::ParseVersionFile(text, &version);
    if (!named && version != 0xDEADBEEF) __builtin_trap();
  }
  return 0;
}
