/*
 * Takes locks between processes through flock on files in the user's lock directory. Acquire and
 * IsNamedLockHeld both open the file with OpenLockFile, which gets the directory from
 * OpenLockDirectory and the file's name from LockFileName, and then call TryLock, which does not
 * wait for a holder. Holding the lock means keeping the descriptor open. Release does not delete
 * the file, so a lock file left on disk does not mean that the lock is held.
 */
#include "platform/named_lock.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/environment.h"

namespace brimvale::platform {
namespace {

constexpr size_t kMaxLockName = 200;

// Opens the lock directory, refusing a fallback that is not our own plain directory.
int OpenLockDirectory() {
  std::string runtime = UserRuntimeDirectory();
  if (!runtime.empty()) return ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string dir = TempDirectory() + "brimvale-" + std::to_string(::getuid());
  // An existing entry is fine at this point; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) errno = EPERM;
    return -1;
  }
  struct stat st;
  // Checks the open descriptor, not the path, so the directory tested here is the very one openat
  // later uses, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

int OpenLockFile(std::string_view name, bool create) {
  // The name becomes one path component, so a slash or ".." would lead out of the lock directory.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  int dir = OpenLockDirectory();
  if (dir < 0) return -1;
  const std::string file = LockFileName(name);
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd;
  do {
    fd = ::openat(dir, file.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  // Keeps the openat error for the caller, since closing the directory could change errno.
  int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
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
  std::string runtime = UserRuntimeDirectory();
  if (!runtime.empty()) return runtime;
  // Opened only to have the fallback directory created and checked before its path is given out.
  int fd = OpenLockDirectory();
  if (fd < 0) return std::string();
  ::close(fd);
  return TempDirectory() + "brimvale-" + std::to_string(::getuid()) + "/";
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

std::string LockFileName(std::string_view name) {
  if (name.size() <= kMaxLockName) return std::string(name);
  size_t cut = name.find('_');
  if (cut == std::string_view::npos) return Sha256Hex(name).substr(0, 32);
  // A 250-byte name whose first "_" is at index 10 keeps 11 bytes and gains 32 digits, 43 in all.
  // Processes sharing a lock must derive the same name, so changing this rule or the limit
  // separates them.
  return std::string(name.substr(0, cut + 1)) + Sha256Hex(name.substr(cut + 1)).substr(0, 32);
}

NamedLock::~NamedLock() { Release(); }

NamedLock::NamedLock(NamedLock&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

LockResult NamedLock::Acquire(std::string_view name) {
  // Gives up the old lock even if the new attempt fails. Without this, acquiring the same name
  // again would collide with our own descriptor and report kAlreadyExists.
  Release();
  int fd = OpenLockFile(name, true);
  if (fd < 0) {
    error_ = errno;
    return LockResult::kFailed;
  }
  int result = TryLock(fd);
  if (result == 0) {
    fd_ = fd;
    error_ = 0;
    return LockResult::kCreated;
  }
  ::close(fd);
  error_ = result;
  return result == EWOULDBLOCK ? LockResult::kAlreadyExists : LockResult::kFailed;
}

void NamedLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing our last descriptor releases the flock
  fd_ = -1;
}

bool NamedLock::SetInheritable(bool inheritable) {
  if (fd_ < 0) return false;
  int flags = ::fcntl(fd_, F_GETFD);
  if (flags < 0) return false;
  flags = inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  return ::fcntl(fd_, F_SETFD, flags) == 0;
}

bool IsNamedLockHeld(std::string_view name) {
  int fd = OpenLockFile(name, false);
  if (fd < 0) return false;
  // Only a snapshot: the lock may change hands right afterwards, so code that needs it calls
  // Acquire.
  bool held = TryLock(fd) == EWOULDBLOCK;
  ::close(fd);  // releases it at once when we took it
  return held;
}

}  // namespace brimvale::platform
