#include "launch/game_process.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/journal.h"
#include "launch/command_line.h"
#include "platform/file.h"

namespace brimvale {
namespace {

std::string AbsoluteDirectory(const std::string& directory) {
  std::string dir = platform::NativePath(directory);
  if (!platform::IsAbsolutePath(dir)) dir = platform::CurrentDirectory() + dir;
  if (dir.empty() || std::strchr(platform::kPathSeparators, dir.back()) == nullptr)
    dir.push_back(platform::kPathSeparators[0]);
  return dir;
}

// argv[0] is the program itself.
int Spawn(std::vector<std::string> argv, bool search_path, const std::string& directory,
          platform::NativeHandle inherited, platform::ProcessId* pid) {
  platform::ProcessStart start;
  start.argv = std::move(argv);
  start.search_path = search_path;
  start.directory = directory;
  start.inherited = inherited;
  return platform::StartProcess(start, pid);
}

}  // namespace

bool IsWindowsExecutable(const std::string& path) {
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) return false;
  unsigned char dos[0x40];
  if (file.ReadAt(0, dos, sizeof dos) != static_cast<long long>(sizeof dos)) return false;
  if (dos[0] != 'M' || dos[1] != 'Z') return false;
  uint32_t pe_offset = static_cast<uint32_t>(dos[0x3C]) | static_cast<uint32_t>(dos[0x3D]) << 8 |
                       static_cast<uint32_t>(dos[0x3E]) << 16 | static_cast<uint32_t>(dos[0x3F]) << 24;
  unsigned char signature[4];
  if (file.ReadAt(pe_offset, signature, sizeof signature) != static_cast<long long>(sizeof signature))
    return false;
  return std::memcmp(signature, "PE\0\0", 4) == 0;
}

namespace {

// Windows runs its own executables; elsewhere a Windows one goes through the runner.
bool NeedsRunner(const std::string& executable) {
#ifdef _WIN32
  (void)executable;
  return false;
#else
  return IsWindowsExecutable(executable);
#endif
}

}  // namespace

bool StartGameProcess(const GameStart& start, std::string_view command_line, platform::ProcessId* pid) {
  const std::string directory = AbsoluteDirectory(start.game_directory);
  const std::string executable = directory + kGameExecutableName;
  std::vector<std::string> arguments = SplitWindowsCommandLine(command_line);

  int error = 0;
  if (NeedsRunner(executable)) {
    // A relative runner path would otherwise be resolved inside the game directory.
    std::string runner = start.runner;
    bool search_path = runner.find('/') == std::string::npos;
    if (!search_path && runner[0] != '/') runner = platform::CurrentDirectory() + runner;
    arguments.insert(arguments.begin(), {runner, executable});
    if (start.runner.empty()) {
      error = ENOENT;
    } else {
      error = Spawn(std::move(arguments), search_path, directory, start.inherited, pid);
    }
  } else {
    arguments.insert(arguments.begin(), executable);
    error = Spawn(std::move(arguments), false, directory, start.inherited, pid);
  }
  if (error != 0) {
    LogLine("Launcher Game Failed, Error=%d, %s", error, executable.c_str());
    return false;
  }
  return true;
}

}  // namespace brimvale
