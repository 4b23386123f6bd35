// Start-up and the end of the process on the user-interface thread: RunLauncher brings up the
// journal, the context, OLE, GDI+ and the window module, runs RunMainWindow and tears them down
// in reverse; RunMainWindow creates the main window, runs the instance check and the loop.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "core/instance.h"
#include "ui/win32/main_window.h"

namespace brimvale::ui {

// Posted to the controller window once the main window is shown: starts the workflow.
inline constexpr uint32_t kStartWorkflowMessage = 1124;
// The property that marks a running launcher's main window (value 1), set once the instance
// check has passed, so a second launcher never finds its own window.
inline constexpr wchar_t kRunningLauncherProperty[] = L"{1405A1F9-D137-481F-9335-E8492AB79F34}";

// The first top-level window carrying kRunningLauncherProperty, or null.
HWND FindRunningLauncherWindow();

// The main window as start-up needs it: created hidden, with the workflow behind it; Activate
// (a later launcher asks) shows it and brings it to the front.
class LauncherMainWindow : public InstanceWindow {
 public:
  ~LauncherMainWindow() override;
  bool Create(const std::wstring& title);
  void ShowError(const std::string& text) override;  // an error box without owner
  void Activate() override;
  HWND hwnd() const { return window_ ? window_->hwnd() : nullptr; }
  MainWindow* window() const { return window_.get(); }

 private:
  class Filter;
  std::unique_ptr<Filter> filter_;
  std::unique_ptr<MainWindow> window_;
};

int RunMainWindow();                  // 0, or -1 when the main window cannot be created
int RunLauncher(HINSTANCE instance);  // always 0

}  // namespace brimvale::ui
