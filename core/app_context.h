// The process-wide record of where things are (the executable, its directory, the per-user
// data directory) and of the launcher configuration.
// Thread-safe once built: GetAppContext builds it on its first call (start-up, UI thread) and
// it is read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "core/launcher_config.h"

namespace brimvale {

struct AppContext {
  bool ready = false;                 // false: the launcher ends (after saying why on stderr)
  std::string failure;                // why it is not ready, one line
  std::string module_path;            // the running executable; empty when unknown
  std::string application_directory;  // module path up to its last "/" (kept); empty when none
  std::string appdata_directory;      // $XDG_DATA_HOME (else ~/.local/share) + "/Brimvale/"
  LauncherConfig config;
};

// Builds the context for an executable at module_path: directories, defaults, the per-user
// data directory (created when missing), then the configuration file beside it. Journals
// "App-Data directory not exists: %s" or "Load config failed: %s" (and the reason on the next
// line) when those steps fail, and keeps the same in `failure`.
AppContext BuildAppContext(const std::string& module_path);

// The context of the running executable, built on the first call.
const AppContext& GetAppContext();

// "<dir>/BrimvaleLauncher" -> "<dir>/BrimvaleLauncher.config"; a file name with a dot keeps
// everything up to its last dot: "<dir>/launcher.bin" -> "<dir>/launcher.config". An empty
// module path gives "config".
std::string ConfigurationPath(const std::string& module_path);

// Sets "Install Path" of the per-user key Software\Tessaly\Brimvale\Zem to text; a null text
// deletes the value. False when the store cannot be written (callers ignore it).
[[nodiscard]] bool WriteInstallPath(const char* text);

// The version record of an executable, packed as major.minor.build.revision in one byte each
// (low 8 bits) from the most significant down. False (version untouched) when the file has
// no record or cannot be read.
[[nodiscard]] bool ReadFileVersion(const std::string& path, uint32_t* version);

}  // namespace brimvale
