#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_posix.h"
#include "platform/environment.h"

namespace brimvale::platform {
namespace {

std::string FallbackDirectory() { return TempDirectory() + "brimvale-" + std::to_string(::getuid()); }

// $XDG_RUNTIME_DIR when it is set and usable: a directory of ours that we can write to. A
// session whose variable names a missing or foreign folder falls back as if it were not set.
UniqueHandle OpenRuntimeDirectory() {
  const std::string runtime = UserRuntimeDirectory();
  if (runtime.empty()) return UniqueHandle();
  UniqueHandle fd(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (fd.valid() && (::fstat(Descriptor(fd), &st) != 0 || st.st_uid != ::getuid() ||
                     ::faccessat(Descriptor(fd), ".", W_OK | X_OK, AT_EACCESS) != 0)) {
    fd.reset();
  }
  return fd;
}

// Opens the lock directory, refusing a fallback that is not our own plain directory.
UniqueHandle OpenLockDirectory() {
  if (UniqueHandle runtime = OpenRuntimeDirectory(); runtime.valid()) return runtime;
  std::string dir = FallbackDirectory();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return UniqueHandle();
  UniqueHandle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) errno = EPERM;
    return fd;
  }
  struct stat st;
  if (::fstat(Descriptor(fd), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    fd.reset();
    errno = EPERM;
  }
  return fd;
}

UniqueHandle OpenLockFile(std::string_view name, bool create) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    errno = EINVAL;
    return UniqueHandle();
  }
  UniqueHandle dir = OpenLockDirectory();
  if (!dir.valid()) return dir;
  const std::string file = LockFileName(name);
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd;
  do {
    fd = ::openat(Descriptor(dir), file.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return UniqueHandle(fd);
}

// flock: 0 taken, EWOULDBLOCK held elsewhere, another errno on failure.
int TryLock(int fd) {
  // A flock belongs to the open file description, so a second open of the same file conflicts even
  // within one process.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::string LockDirectory() {
  if (OpenRuntimeDirectory().valid()) return UserRuntimeDirectory();
  if (!OpenLockDirectory().valid()) return std::string();
  return FallbackDirectory() + "/";
}

std::string LockDirectoryTried() {
  if (OpenRuntimeDirectory().valid()) return UserRuntimeDirectory();
  return FallbackDirectory() + "/";
}

LockResult NamedLock::Acquire(std::string_view name) {
  Release();
  UniqueHandle fd = OpenLockFile(name, true);
  if (!fd.valid()) {
    error_ = errno;
    return LockResult::kFailed;
  }
  int result = TryLock(Descriptor(fd));
  if (result == 0) {
    handle_ = std::move(fd);
    error_ = 0;
    return LockResult::kCreated;
  }
  error_ = result;
  return result == EWOULDBLOCK ? LockResult::kAlreadyExists : LockResult::kFailed;
}

void NamedLock::Release() { handle_.reset(); }  // closing our last descriptor releases the flock

bool NamedLock::SetInheritable(bool inheritable) {
  if (!handle_.valid()) return false;
  int fd = Descriptor(handle_);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  flags = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  return ::fcntl(fd, F_SETFD, flags) == 0;
}

bool IsNamedLockHeld(std::string_view name) {
  UniqueHandle fd = OpenLockFile(name, false);
  // Closing it releases the lock at once when we took it.
  return fd.valid() && TryLock(Descriptor(fd)) == EWOULDBLOCK;
}

}  // namespace brimvale::platform
