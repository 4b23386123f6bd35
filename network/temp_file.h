// TempFile: a uniquely named, initially empty file in the user's temporary directory
// ($TMPDIR, else /tmp), deleted when the object dies.
// Not thread-safe: one thread at a time.
#pragma once

#include <string>

namespace brimvale {

class TempFile {
 public:
  // Creates "<temp dir>/rvelXXXXXX" (0600). Empty when the directory path (with its trailing
  // "/") needs 260 characters or more, when the whole path would not fit in 259, or when the
  // file cannot be created; error() tells why (an errno value) and no file is left behind.
  TempFile();
  virtual ~TempFile();  // deletes the file, ignoring failure
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  int error() const { return error_; }

  // The temporary directory as this class uses it, with a trailing "/".
  static std::string TempDirectory();

 private:
  std::string path_;
  int error_ = 0;
};

}  // namespace brimvale
