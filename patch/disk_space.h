// The free-space guard asked before every step that grows the repository.
// Thread-safety: any thread; the test source is meant to be set while no session runs.
#pragma once

#include <cstdint>
#include <functional>

namespace brimvale::patch {

// Thresholds in MiB.
inline constexpr uint32_t kSpaceForInstall = 1200;
inline constexpr uint32_t kSpaceForUpgrade = 600;
inline constexpr uint32_t kSpaceForCompaction = 800;
inline constexpr uint32_t kSpaceAfterSession = 300;

// True when at least mib MiB are available to the caller on the volume of the current
// directory, and also when the system cannot tell (logged).
[[nodiscard]] bool isEnoughDiskFreeSpace(uint32_t mib);

// Where the free bytes come from: returns false when it cannot tell. An empty function puts
// back the real source (the file system of the current directory).
using FreeSpaceSource = std::function<bool(uint64_t* bytes)>;
void set_free_space_source(FreeSpaceSource source);

}  // namespace brimvale::patch
