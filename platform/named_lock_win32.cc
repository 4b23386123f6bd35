// Named locks are named mutexes here: the mutex exists as long as a handle to it is open, so
// a child that inherited the handle keeps the lock after we end. Nothing waits on them.
#include <cerrno>

#include "platform/environment.h"
#include "platform/named_lock.h"
#include "platform/win32.h"

namespace brimvale::platform {
namespace {

// Mutex names take no "\" (it would name a namespace).
bool ValidName(std::string_view name) {
  return !name.empty() && name.find_first_of("\\/") == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

// No folder holds these locks; the temporary directory is where files beside them may go.
std::string LockDirectory() { return TempDirectory(); }

// Mutexes live in the session's object namespace; no folder is involved.
std::string LockDirectoryTried() { return "the session's named objects"; }

LockResult NamedLock::Acquire(std::string_view name) {
  Release();
  if (!ValidName(name)) {
    error_ = EINVAL;
    return LockResult::kFailed;
  }
  const std::wstring wide = win32::Wide(LockFileName(name));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, wide.c_str());
  const DWORD error = ::GetLastError();
  if (mutex == nullptr) {
    error_ = win32::ErrnoFromError(error);
    return LockResult::kFailed;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    error_ = EWOULDBLOCK;
    return LockResult::kAlreadyExists;
  }
  handle_ = win32::Owned(mutex);
  error_ = 0;
  return LockResult::kCreated;
}

void NamedLock::Release() { handle_.reset(); }

bool NamedLock::SetInheritable(bool inheritable) {
  if (!held()) return false;
  return ::SetHandleInformation(win32::ToHandle(handle_.get()), HANDLE_FLAG_INHERIT,
                                inheritable ? HANDLE_FLAG_INHERIT : 0) != 0;
}

bool IsNamedLockHeld(std::string_view name) {
  if (!ValidName(name)) return false;
  const std::wstring wide = win32::Wide(LockFileName(name));
  HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
  if (mutex == nullptr) return false;
  ::CloseHandle(mutex);
  return true;
}

}  // namespace brimvale::platform
