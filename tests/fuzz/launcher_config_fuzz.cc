// The launcher configuration file beside the executable.
#include <cstddef>
#include <cstdint>

#include "core/launcher_config.h"
#include "fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brimvale::LauncherConfig config("/opt/brimvale/");
  bool ok = brimvale::LoadLauncherConfig(brimvale::fuzz::WriteInput("BrimvaleLauncher.config", data, size),
                                         &config);
  if (ok) {
    // What the engine and the game start rely on.
    const std::string& dir = config.game_directory;
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) __builtin_trap();
    if (config.services.patch_hosts.size() > brimvale::kMaxPatchHosts) __builtin_trap();
  }
  brimvale::ShuffleHosts(&config.remote, 0);
  brimvale::ShuffleHosts(&config.remote, 1);
  return 0;
}
