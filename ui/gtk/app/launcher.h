// Start-up and the end of the process, on the user-interface thread: RunLauncher brings up the
// journal, the context and the window module, runs RunMainWindow and tears them down again;
// RunMainWindow creates the main window, runs the instance check and the message loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/instance.h"
#include "core/message_loop.h"

namespace brimvale::ui {

// Posted to the controller window once the main window is shown: starts the workflow.
inline constexpr uint32_t kStartWorkflowMessage = 1124;

// The main window as start-up needs it. Created hidden; Activate (a later launcher asks) shows
// it and brings it to the front.
class LauncherMainWindow : public InstanceWindow {
 public:
  void ShowError(const std::string& text) final;  // an error box without owner
  virtual void Show() = 0;                        // shown normally and drawn at once
  virtual TargetId controller() const = 0;        // 0 while there is none
};

// The main window with its title; null with *error (errno-like) when it cannot be created.
std::unique_ptr<LauncherMainWindow> CreateMainWindow(const std::string& title, int* error);

[[nodiscard]] int RunMainWindow();  // 0, or -1 when the main window cannot be created
int RunLauncher();                  // always 0

}  // namespace brimvale::ui
