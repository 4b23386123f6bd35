#include "platform/handle.h"

#include <unistd.h>

#include <cerrno>

namespace brimvale::platform {

void UniqueHandle::reset(NativeHandle handle) {
  if (handle_ != kNoHandle && handle_ != handle) {
    int saved = errno;  // a failed close must not hide the error a caller is about to read
    ::close(static_cast<int>(handle_));
    errno = saved;
  }
  handle_ = handle;
}

bool UniqueHandle::Close() {
  if (handle_ == kNoHandle) return true;
  // EINTR: the descriptor is gone on Linux; retrying could close another thread's new one.
  return ::close(static_cast<int>(release())) == 0 || errno == EINTR;
}

}  // namespace brimvale::platform
