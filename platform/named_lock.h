// Named locks between processes of one user, in place of named mutexes: an advisory flock on
// a file named after the lock in the user's runtime directory. The lock lives as long as its
// descriptor, so a child that inherits the descriptor keeps the lock after we end.
// Not thread-safe per object; the functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/handle.h"

namespace brimvale::platform {

// $XDG_RUNTIME_DIR when it is a directory of ours we can write to, else <temp dir>/brimvale-<uid>
// created 0700; with a trailing "/". Empty (errno set) when the fallback exists but is not our
// own directory (another owner, a link, not a directory) or cannot be created.
std::string LockDirectory();

// The folder LockDirectory uses or, when it fails, the one it refused: for messages.
std::string LockDirectoryTried();

// The lock file's name: the name itself, or, when it exceeds 200 bytes, the part up to its
// first "_" (the whole name when it has none) followed by the first 32 hexadecimal digits of
// the SHA-256 of the rest.
std::string LockFileName(std::string_view name);

// Lowercase hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

enum class LockResult {
  kCreated,        // this object now holds the lock
  kAlreadyExists,  // another holder (this or another process) has it
  kFailed,         // no lock file could be made; error() tells why
};

class NamedLock {
 public:
  NamedLock() = default;
  // Destruction releases the lock (unless a child inherited the handle).
  NamedLock(NamedLock&&) noexcept = default;
  NamedLock& operator=(NamedLock&&) noexcept = default;

  // Creates or opens the lock file and tries to take the lock without waiting. On
  // kAlreadyExists the descriptor is closed again.
  [[nodiscard]] LockResult Acquire(std::string_view name);
  void Release();

  bool held() const { return handle_.valid(); }
  // The handle a child inherits to keep the lock (kNoHandle when not held).
  NativeHandle handle() const { return handle_.get(); }
  int error() const { return error_; }
  // The handle is not inherited unless asked otherwise (for the game's start only).
  [[nodiscard]] bool SetInheritable(bool inheritable);

 private:
  UniqueHandle handle_;
  int error_ = 0;
};

// Whether another holder has the lock: tries it and releases it at once. A lock file that
// does not exist is not held (nothing is created).
bool IsNamedLockHeld(std::string_view name);

}  // namespace brimvale::platform
