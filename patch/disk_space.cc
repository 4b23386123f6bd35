/*
 * Compares the free bytes of the current directory's volume, or the figure from a replacement
 * source, with a threshold in MiB.
 */
#include "patch/disk_space.h"

#include <cerrno>
#include <mutex>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "platform/file.h"

namespace brimvale::patch {
namespace {

FreeSpaceState& State() { return engine_state().process.free_space; }

bool FreeBytes(uint64_t* bytes) {
  {
    FreeSpaceState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // The source runs with the lock held, so it must not call set_free_space_source itself.
    if (s.source) return s.source(bytes);
  }
  return platform::FreeDiskSpace(".", bytes);
}

}  // namespace

bool isEnoughDiskFreeSpace(uint32_t mib) {
  uint64_t bytes = 0;
  errno = 0;
  if (!FreeBytes(&bytes)) {
    patch_log(kPatchLogError, 0, "%s:%d,GetDiskFreeSpaceEx fail,errcode:%d\n", __func__, __LINE__, errno);
    return true;
  }
  // Rounds down: one byte short of 600 MiB counts as 599.
  return bytes / 1048576 >= mib;
}

void set_free_space_source(FreeSpaceSource source) {
  FreeSpaceState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.source = std::move(source);
}

}  // namespace brimvale::patch
