/*
 * Decides before the launcher proper whether this process goes on, and explains to the player why
 * when it does not. The results differ in sense: true from AnswerInformationOption ends the
 * process, while false from HandOverToPlayersCopy or PrepareOwnFolder does. Both of those report
 * through Refuse, which needs no toolkit to be up beforehand. The hand-over has to come first,
 * since a successful one replaces the process and the new copy goes through the same steps again
 * from its own folder.
 */
#include "ui/gtk/app/start_up.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/app_context.h"
#include "core/journal.h"
#include "core/user_install.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "ui/gtk/app/error_box.h"

namespace brimvale::ui {
namespace {

constexpr const char* kUsage =
    "usage: brimvale-launcher [--repair]\n"
    "Updates Brimvale, shows the login page and starts the game. Other arguments are ignored.\n"
    "--repair: before updating, check every installed game file and fetch the bad or missing ones again.\n"
    "Installed for the system, it sets up and runs a copy of its own in $XDG_DATA_HOME/Brimvale/.\n";

// Returns false in every case, so that a failing step can report and end in one return statement.
// The box gets the failure and the advice in why; the journal and standard error get the failure
// alone.
bool Refuse(const StartupFailure& failure, const char* why) {
  const std::string text = "The launcher " + failure.Describe() + ".\n\n" + why;
  LogLine("Start-up failed: %s", failure.Describe().c_str());
  std::fprintf(stderr, "BrimvaleLauncher: %s\n", failure.Describe().c_str());
  // The hand-over comes before the toolkit; without a display standard error is all there is.
  if (gtk_init_check(nullptr, nullptr)) ShowErrorBox(nullptr, "%s", text.c_str());
  return false;
}

constexpr const char* kOwnFolder =
    "It keeps its patch log, its updates and the game files beside itself. Install it in a folder "
    "you can write to, or start the installed brimvale-launcher, which sets up a copy of its own "
    "in your data folder.";
constexpr const char* kUserFolder = "It sets up your own copy of the launcher and the game there.";
constexpr const char* kGameFolder = "The game directory is set in the launcher's configuration file.";

}  // namespace

bool AnswerInformationOption(int argc, char** argv) {
  // With a further argument even --help is ignored, and the launcher starts as usual.
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") != 0) return false;
  uint32_t version = 0;
  (void)ReadFileVersion(platform::ModulePath(), &version);  // no record prints as 0.0.0.0
  // One byte for each part, highest first: 0x01020304 prints as 1.2.3.4.
  std::printf("brimvale-launcher %u.%u.%u.%u\n", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
              version & 0xFF);
  return true;
}

bool HandOverToPlayersCopy(char** argv) {
  const std::string module = platform::ModulePath();
  // Keeps the trailing slash: /opt/game/launcher gives /opt/game/. Without a slash, rfind returns
  // npos, the addition wraps to 0 and the directory is empty.
  const std::string directory = module.substr(0, module.rfind('/') + 1);
  std::string system_config;
  if (directory.empty() || !IsSystemCopy(directory, &system_config)) return true;
  const std::string data = platform::UserDataDirectory();
  // Filled in beforehand for the case of an empty data folder, where the condition below stops
  // before PrepareUserInstall and nothing else would set the text.
  StartupFailure failure{"find the data folder", "($XDG_DATA_HOME or $HOME)", ENOENT};
  std::string launcher;
  if (data.empty() || !PrepareUserInstall(module, system_config, data + "Brimvale/", &launcher, &failure))
    return Refuse(failure, kUserFolder);
  argv[0] = launcher.data();
  ::execv(launcher.c_str(), argv);
  // Reached only when execv fails, as success does not return; errno still holds its reason.
  return Refuse({"start", launcher, errno}, kUserFolder);
}

void ReportNoDisplay() {
  std::string x11, wayland;
  // An unset variable leaves its text empty.
  (void)platform::GetEnvironment("DISPLAY", &x11);
  (void)platform::GetEnvironment("WAYLAND_DISPLAY", &wayland);
  std::string tried;
  if (!wayland.empty()) tried = "WAYLAND_DISPLAY=" + wayland;
  // With both variables set this gives, for instance, WAYLAND_DISPLAY=wayland-0 or DISPLAY=:0.
  if (!x11.empty()) tried += (tried.empty() ? "" : " or ") + ("DISPLAY=" + x11);
  std::fprintf(
      stderr, "BrimvaleLauncher: cannot open the display: %s\n",
      tried.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set" : ("no display at " + tried).c_str());
}

bool PrepareOwnFolder() {
  const std::string module = platform::ModulePath();
  const std::string directory = module.substr(0, module.rfind('/') + 1);
  if (!platform::ChangeDirectory(directory))
    return Refuse({"enter the folder", directory, errno}, kOwnFolder);
  StartupFailure failure;
  if (!CheckWritableDirectory(directory, &failure)) return Refuse(failure, kOwnFolder);
  const AppContext& context = GetAppContext();
  if (!context.ready) return true;  // the launcher ends silently, as it always has
  // A copy, so the configuration keeps its own spelling: data\game there is checked here as
  // data/game.
  std::string game = context.config.game_directory;
  for (char& c : game)
    if (c == '\\') c = '/';  // as the engine and the game start read it
  // The folder is created before it is tested for writing; whichever step fails first leaves its
  // reason in failure.
  if (!CreateFolder(game, &failure) || !CheckWritableDirectory(game, &failure))
    return Refuse(failure, kGameFolder);
  return true;
}

}  // namespace brimvale::ui
