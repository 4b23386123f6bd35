#include "launch/game_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/journal.h"
#include "launch/command_line.h"
#include "platform/file.h"

extern char** environ;

namespace brimvale {
namespace {

std::string AbsoluteDirectory(const std::string& directory) {
  std::string dir = platform::NativePath(directory);
  if (dir.empty() || dir[0] != '/') dir = platform::CurrentDirectory() + dir;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// posix_spawn objects released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

int Spawn(const std::string& program, bool search_path, const std::vector<std::string>& arguments,
          const std::string& directory, int inherited_fd, pid_t* pid) {
  SpawnSetup setup;
  int error = posix_spawn_file_actions_init(&setup.actions);
  if (error != 0) return error;
  setup.actions_ready = true;
  error = posix_spawnattr_init(&setup.attributes);
  if (error != 0) return error;
  setup.attributes_ready = true;

  error = posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
  if (error != 0) return error;
  // The lock descriptor is close-on-exec in the launcher; dup2 onto itself clears that flag in
  // the child only, so no other child started meanwhile gets it.
  if (inherited_fd >= 0) {
    error = posix_spawn_file_actions_adddup2(&setup.actions, inherited_fd, inherited_fd);
    if (error != 0) return error;
  }
  // Nothing else reaches the game, not even a descriptor a library opened without close-on-exec
  // (a transfer's socket pair): the child closes all but the standard ones and the lock. Closing
  // one that is not open is no failure.
  int close_from = 3;
  if (inherited_fd >= 3) {
    for (int fd = 3; fd < inherited_fd; ++fd) {
      error = posix_spawn_file_actions_addclose(&setup.actions, fd);
      if (error != 0) return error;
    }
    close_from = inherited_fd + 1;
  }
  error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, close_from);
  if (error != 0) return error;
  // The launcher ignores SIGPIPE; the game starts with default dispositions and no mask.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error != 0) return error;

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = -1;
  error = search_path ? posix_spawnp(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
                      : posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error == 0 && pid) *pid = child;
  return error;
}

}  // namespace

bool IsWindowsExecutable(const std::string& path) {
  platform::File file = platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) return false;
  unsigned char dos[0x40];
  if (file.ReadAt(0, dos, sizeof dos) != static_cast<long long>(sizeof dos)) return false;
  if (dos[0] != 'M' || dos[1] != 'Z') return false;
  uint32_t pe_offset = static_cast<uint32_t>(dos[0x3C]) | static_cast<uint32_t>(dos[0x3D]) << 8 |
                       static_cast<uint32_t>(dos[0x3E]) << 16 | static_cast<uint32_t>(dos[0x3F]) << 24;
  unsigned char signature[4];
  if (file.ReadAt(pe_offset, signature, sizeof signature) != static_cast<long long>(sizeof signature)) return false;
  return std::memcmp(signature, "PE\0\0", 4) == 0;
}

bool StartGameProcess(const GameStart& start, std::string_view command_line, pid_t* pid) {
  const std::string directory = AbsoluteDirectory(start.game_directory);
  const std::string executable = directory + kGameExecutableName;
  std::vector<std::string> arguments = SplitWindowsCommandLine(command_line);

  int error = 0;
  if (IsWindowsExecutable(executable)) {
    // A relative runner path would otherwise be resolved inside the game directory.
    std::string runner = start.runner;
    bool search_path = runner.find('/') == std::string::npos;
    if (!search_path && runner[0] != '/') runner = platform::CurrentDirectory() + runner;
    arguments.insert(arguments.begin(), {runner, executable});
    if (start.runner.empty()) {
      error = ENOENT;
    } else {
      error = Spawn(runner, search_path, arguments, directory, start.inherited_fd, pid);
    }
  } else {
    arguments.insert(arguments.begin(), executable);
    error = Spawn(executable, false, arguments, directory, start.inherited_fd, pid);
  }
  if (error != 0) {
    LogLine("Launcher Game Failed, Error=%d, %s", error, executable.c_str());
    return false;
  }
  return true;
}

}  // namespace brimvale
