#include "launch/game_launch.h"

#include "core/journal.h"
#include "core/utf8.h"
#include "launch/command_line.h"
#include "platform/file.h"

namespace brimvale {
namespace {

// The values that go into the command line, with the option that carries each. The values are
// never written to the journal: sign is the player's login.
const char* UnsafeValue(const LaunchParameters& parameters) {
  const PlatformLogin& login = parameters.login();
  const struct {
    const char* option;
    const std::string& value;
  } bare[] = {{"/s", login.server.ip},   {"/p", login.server.port}, {"/v", login.server.ver},
              {"/n", login.server.name}, {"/sid", login.server_id}, {"/qid", login.qid},
              {"/time", login.time},     {"/adult", login.isAdult}, {"/sign", login.sign}};
  for (const auto& item : bare) {
    if (!IsBareArgumentText(item.value)) return item.option;
  }
  // The home address also fills /pr, /sv and /rg, so this one check covers all four options.
  if (!IsQuotedArgumentText(parameters.HomeUrl())) return "/hp";
  if (!IsQuotedArgumentText(parameters.RechargeUrl())) return "/rc";
  return nullptr;
}

}  // namespace

bool BuildGameCommandLine(const LaunchParameters& parameters, std::string* command_line) {
  const std::string home = parameters.HomeUrl();
  std::string line = " /t:Zem /et:3 /hp:\"" + home + "\" /rc:\"" + parameters.RechargeUrl() + "\" /pr:\"" +
                     home + "\" /sv:\"" + home + "\" /rg:\"" + home + "\" ";
  const size_t written = Utf8Length(line);
  if (written >= kGameCommandLineCapacity) return false;
  if (!parameters.AppendServerArguments(&line, kGameCommandLineCapacity - written)) return false;
  *command_line = std::move(line);
  return true;
}

std::string ResolveGameDirectory(const std::string& configured, const std::string& application_directory) {
  std::string directory = platform::NativePath(configured);
  if (!platform::IsAbsolutePath(directory)) directory = application_directory + directory;
  return directory;
}

bool LaunchGame(const LaunchParameters& parameters, const GameStart& start, platform::ProcessId* pid) {
  if (const char* option = UnsafeValue(parameters)) {
    LogLine("Launcher Game Refused, the value of %s holds a space, tab, quote or control character", option);
    return false;
  }
  std::string command_line;
  if (!BuildGameCommandLine(parameters, &command_line)) {
    // %u, not %zu: the Windows C library's printf knows no "z".
    LogLine("Launcher Game Refused, the command line exceeds %u characters",
            static_cast<unsigned>(kGameCommandLineCapacity - 1));
    return false;
  }
  return StartGameProcess(start, command_line, pid);
}

}  // namespace brimvale
