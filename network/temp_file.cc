#include "network/temp_file.h"

#include <cerrno>

#include "core/utf8.h"
#include "platform/environment.h"
#include "platform/file.h"

namespace brimvale {
namespace {

// The fixed path buffers of the callers: 260 characters including the terminator.
constexpr size_t kMaxPath = 260;

}  // namespace

std::string TempFile::TempDirectory() { return platform::TempDirectory(); }

TempFile::TempFile() {
  const std::string dir = TempDirectory();
  if (Utf8Length(dir) >= kMaxPath) {
    error_ = ENAMETOOLONG;
    errno = error_;
    return;
  }
  std::string name = dir + "rvel";
  if (Utf8Length(name) + 6 >= kMaxPath) {
    error_ = ENAMETOOLONG;
    errno = error_;
    return;
  }
  if (!platform::File::CreateUnique(&name).valid()) {
    error_ = errno;
    return;
  }
  path_ = std::move(name);
}

TempFile::~TempFile() {
  if (!path_.empty()) (void)platform::DeleteFile(path_);  // a destructor has nobody to tell
  path_.clear();
}

}  // namespace brimvale
