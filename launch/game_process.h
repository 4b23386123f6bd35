// Starting the game client: the executable in the game directory, directly when it is a native
// program, through the configured runner when it is a Windows PE file. Never through a shell.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace brimvale {

inline constexpr char kGameExecutableName[] = "Brimvale.exe";
inline constexpr char kDefaultGameRunner[] = "wine";

// What the start needs besides the command line. Plain data; no global state is read.
struct GameStart {
  std::string game_directory;               // relative ones are taken from the current directory
  std::string runner = kDefaultGameRunner;  // a name looked up on PATH, or a path
  platform::NativeHandle inherited = platform::kNoHandle;  // the instance lock, kept in the game
};

// True when the file starts with "MZ" and its e_lfanew field points at a "PE\0\0" signature.
bool IsWindowsExecutable(const std::string& path);

// Starts the game with argv = [path, split command line...] (or [runner, path, ...] for a PE
// file, except on Windows, where the runner is never used) in the game directory, with the launcher's
// environment and start.inherited, and does not wait for it. On failure writes "Launcher Game Failed,
// Error=%d, %s" to the journal and returns false. *pid (optional) gets the child's id; the caller may reap it
// or leave it.
[[nodiscard]] bool StartGameProcess(const GameStart& start, std::string_view command_line,
                                    platform::ProcessId* pid = nullptr);

}  // namespace brimvale
