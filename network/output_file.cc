#include "network/output_file.h"

#include <cerrno>

namespace brimvale {

void OutputFile::Open(const std::string& path, platform::Disposition disposition) {
  (void)Close();  // as in the destructor: who needs the outcome closes first
  // What we download is never written through a link placed at its name.
  file_ = platform::File::OpenNoFollow(path, platform::Access::kWrite, disposition);
  if (file_.valid()) {
    path_ = path;
  } else {
    last_error_ = errno;
  }
}

bool OutputFile::Write(const void* data, size_t size, size_t* written) {
  // Zeroed first, so a write on a closed object reports no bytes.
  if (written != nullptr) *written = 0;
  if (!file_.valid()) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  if (file_.Write(data, size, written)) return true;
  last_error_ = errno;
  return false;
}

bool OutputFile::Seek(int64_t distance, platform::Whence whence, uint64_t* new_position) {
  if (!file_.valid()) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  if (file_.Seek(distance, whence, new_position)) return true;
  last_error_ = errno;
  return false;
}

bool OutputFile::Close() {
  if (!file_.valid()) return true;
  path_.clear();
  if (file_.Close()) return true;
  last_error_ = errno;
  return false;
}

}  // namespace brimvale
