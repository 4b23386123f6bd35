// An owned handle of the system (a descriptor here, a HANDLE on Windows), closed when its owner
// goes, so every layer cleans up the same way. Move-only; not thread-safe.
#pragma once

#include <cstdint>

namespace brimvale::platform {

// A system handle as an opaque number; only the platform layer knows what it stands for.
using NativeHandle = intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(NativeHandle handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  bool valid() const { return handle_ != kNoHandle; }
  NativeHandle get() const { return handle_; }
  NativeHandle release() {
    NativeHandle handle = handle_;
    handle_ = kNoHandle;
    return handle;
  }
  // Closes the held handle (ignoring failure) and holds `handle` instead.
  void reset(NativeHandle handle = kNoHandle);
  // Closes the held handle; false (error number set) when the system reports a failure, which
  // for a file written to may mean lost data.
  [[nodiscard]] bool Close();

 private:
  NativeHandle handle_ = kNoHandle;
};

}  // namespace brimvale::platform
