/*
 * Creates a unique file, keeps only its path and unlinks it on destruction; an empty path_ marks a
 * failed creation.
 */
#include "network/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "core/utf8.h"
#include "platform/environment.h"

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
  std::string name = dir + "rvelXXXXXX";
  // The suffix adds 10 characters: a directory of 249 gives 259 and passes, one of 250 gives 260
  // and is refused.
  if (Utf8Length(name) >= kMaxPath) {
    error_ = ENAMETOOLONG;
    errno = error_;
    return;
  }
  // Rewrites the six X's inside name, which then holds the real path.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  ::close(fd);
  path_ = std::move(name);
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace brimvale
