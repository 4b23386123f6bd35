/*
 * Fills the buffer from the system's preferred generator in pieces of at most 1 GiB, because the
 * call takes a 32-bit length.
 */
#include "platform/win32.h"
// after windows.h
#include <bcrypt.h>

#include "platform/random.h"

namespace brimvale::platform {

bool RandomBytes(void* data, size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    ULONG piece = static_cast<ULONG>(size > 0x40000000u ? 0x40000000u : size);
    if (::BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    out += piece;
    size -= piece;
  }
  return true;
}

}  // namespace brimvale::platform
