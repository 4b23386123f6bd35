/*
 * Fills the buffer through getrandom, looping because a call may return fewer bytes than asked or
 * be interrupted by a signal.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace brimvale::platform {

bool RandomBytes(void* data, size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace brimvale::platform
