#include "patch/disk_space.h"

#include <cerrno>
#include <mutex>

#include "core/patch_log.h"
#include "platform/file.h"

namespace brimvale::patch {
namespace {

std::mutex& SourceLock() {
  static std::mutex lock;
  return lock;
}

FreeSpaceSource& Source() {
  static FreeSpaceSource source;
  return source;
}

bool FreeBytes(uint64_t* bytes) {
  {
    std::lock_guard<std::mutex> guard(SourceLock());
    if (Source()) return Source()(bytes);
  }
  return platform::FreeDiskSpace(".", bytes);
}

}  // namespace

bool isEnoughDiskFreeSpace(uint32_t mib) {
  uint64_t bytes = 0;
  errno = 0;
  if (!FreeBytes(&bytes)) {
    patch_log(kPatchLogError, 0, "%s:%d,GetDiskFreeSpaceEx fail,errcode:%d\n", __func__, __LINE__,
              errno);
    return true;
  }
  return bytes / 1048576 >= mib;
}

void set_free_space_source(FreeSpaceSource source) {
  std::lock_guard<std::mutex> guard(SourceLock());
  Source() = std::move(source);
}

}  // namespace brimvale::patch
