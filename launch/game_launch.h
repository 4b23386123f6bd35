// The game start from a complete login: the command line and the process.
#pragma once

#include <cstddef>
#include <string>

#include "launch/game_process.h"
#include "launch/platform_login.h"

namespace brimvale {

// The command-line buffer of the game start, in characters, its terminating zero included.
inline constexpr size_t kGameCommandLineCapacity = 30720;

// " /t:Zem /et:3 /hp:"home" /rc:"recharge" /pr:"home" /sv:"home" /rg:"home" " followed by the
// server and login part. False when it does not fit in kGameCommandLineCapacity.
[[nodiscard]] bool BuildGameCommandLine(const LaunchParameters& parameters, std::string* command_line);

// Builds the command line and starts the game (StartGameProcess). Refuses, with a journal line,
// a server or login value that holds a space, tab, double quote or control character, a URL that
// would not stay one quoted argument, and a command line that does not fit. True when the
// process was created; *pid (optional) gets its id.
[[nodiscard]] bool LaunchGame(const LaunchParameters& parameters, const GameStart& start,
                              platform::ProcessId* pid = nullptr);

// The game directory a configuration names, in the system's form: a relative one (or none)
// is taken from the application directory, an absolute one (a drive or share on Windows) as is.
std::string ResolveGameDirectory(const std::string& configured, const std::string& application_directory);

// The start of the running launcher: its configured game directory (a relative one taken from
// the application directory) and runner, and its instance lock.
GameStart ConfiguredGameStart();

// LaunchGame(parameters, ConfiguredGameStart()).
[[nodiscard]] bool LaunchGame(const LaunchParameters& parameters);

}  // namespace brimvale
