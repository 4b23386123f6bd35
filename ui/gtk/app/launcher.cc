#include "ui/gtk/app/launcher.h"

#include <sys/utsname.h>

#include <cstdio>

#include "core/app_context.h"
#include "core/journal.h"
#include "core/strings.h"
#include "platform/file.h"
#include "resources/resources.h"
#include "ui/gtk/app/error_box.h"
#include "ui/gtk/app/message_loop.h"
#include "ui/gtk/shared.h"
#include "ui/gtk/skin.h"

namespace brimvale::ui {
namespace {

void JournalSystem() {
  struct utsname system {};
  int major = 0;
  int minor = 0;
  if (::uname(&system) == 0) std::sscanf(system.release, "%d.%d", &major, &minor);
  LogLine("OS: %d.%d %s", major, minor, system.release);
}

}  // namespace

void LauncherMainWindow::ShowError(const std::string& text) { ShowErrorBox(nullptr, "%s", text.c_str()); }

int RunMainWindow() {
  MessageLoop loop;
  (void)RegisterMessageLoop(&loop);  // the launcher's thread runs one main window, once

  int error = 0;
  std::unique_ptr<LauncherMainWindow> window = CreateMainWindow(LoadText(kTextTitle), &error);
  if (!window) {
    LogLine("Create main window failed, error: %d", error);
    ShowErrorBox(nullptr, LoadText(kTextMainWindowFailed).c_str(), error);
    UnregisterMessageLoop();
    return -1;
  }

  SingleInstance instance;
  // held() says whether to go on; the check has told the player or the running launcher.
  (void)EnsureSingleInstance(window.get(), &instance);
  if (instance.held()) {
    // PrepareOwnFolder entered this folder already; a failure here leaves the launcher in it.
    (void)platform::ChangeDirectory(GetAppContext().application_directory);
    window->Show();
    if (window->controller() != 0) PostMessage(window->controller(), kStartWorkflowMessage, 0, 0);
    loop.Run();
  }

  UnregisterMessageLoop();
  instance.Release();
  window.reset();  // deletes the controller, which stops whatever its current step runs
  return 0;
}

int RunLauncher() {
  ReserveJournal(4096);
  JournalSystem();
  const AppContext& context = GetAppContext();
  if (!context.ready) {
    // Ends without a window, as before, but says why where the player or a script sees it.
    std::fprintf(stderr, "BrimvaleLauncher: %s\n", context.failure.c_str());
    return 0;  // the context has journalled why
  }
  LogLine("System AppData Directory: %s", context.appdata_directory.c_str());
  LogLine("Application Full Path: %s", context.application_directory.c_str());
  LogLine("Game Directory: %s", context.config.game_directory.c_str());

  if (!CreateSharedFonts()) LogLine("Init fonts failed");

  SkinImageRegistry::Create(LauncherResources(), kPicturePrefix);
  InitWindowModule();
  (void)RunMainWindow();  // a window that could not be made was logged and shown; the end is the same
  TermWindowModule();
  SkinImageRegistry::Destroy();
  return 0;
}

}  // namespace brimvale::ui
