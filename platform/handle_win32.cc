#include <cerrno>

#include "platform/handle.h"
#include "platform/win32.h"

namespace brimvale::platform {

void UniqueHandle::reset(NativeHandle handle) {
  if (handle_ != kNoHandle && handle_ != handle) {
    int saved = errno;  // a failed close must not hide the error a caller is about to read
    ::CloseHandle(win32::ToHandle(handle_));
    errno = saved;
  }
  handle_ = handle;
}

bool UniqueHandle::Close() {
  if (handle_ == kNoHandle) return true;
  return ::CloseHandle(win32::ToHandle(release())) ? true : win32::Fail();
}

}  // namespace brimvale::platform
