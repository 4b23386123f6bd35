// OutputFile: a write-only file used by the downloads and the server list copy.
// Not thread-safe: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace brimvale {

// LastError() of an operation on a closed object (the value callers have always compared with).
inline constexpr int kErrorInvalidHandle = 6;

class OutputFile {
 public:
  // The dispositions in use.
  static constexpr platform::Disposition kCreateAlways = platform::Disposition::kCreateAlways;  // 2
  static constexpr platform::Disposition kOpenAlways = platform::Disposition::kOpenAlways;      // 4

  OutputFile() = default;
  ~OutputFile() { (void)Close(); }  // callers that need the outcome close it themselves
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Closes what is open, then opens path for writing (0644 when created). The caller tests
  // is_open() afterwards.
  void Open(const std::string& path, platform::Disposition disposition);

  // Writes size bytes; *written (optional) gets the count that made it.
  [[nodiscard]] bool Write(const void* data, size_t size, size_t* written = nullptr);
  [[nodiscard]] bool Seek(int64_t distance, platform::Whence whence, uint64_t* new_position = nullptr);
  [[nodiscard]] bool Size(uint64_t* size) const { return file_.Size(size); }
  [[nodiscard]] bool Truncate(uint64_t size) { return file_.Truncate(size); }
  // True when the close succeeded or nothing was open.
  [[nodiscard]] bool Close();

  bool is_open() const { return file_.valid(); }
  const std::string& path() const { return path_; }

  // The reason of the last failure: kErrorInvalidHandle (6) for an operation on a closed
  // object, otherwise the errno value of the failed call.
  int LastError() const { return last_error_; }

 private:
  platform::File file_;
  std::string path_;
  int last_error_ = 0;
};

}  // namespace brimvale
