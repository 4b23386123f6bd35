// The content window with the workflow behind it: it carries the workflow's messages, timers
// and commands, shows its progress panels, questions and layouts, hosts the browser whose
// events feed the workflow, and reports progress on the taskbar button. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/win32/controller_window.h"
#include "ui/win32/main_window.h"
#include "ui/win32/shell/browser_host.h"
#include "ui/win32/shell/taskbar.h"
#include "ui/win32/shell/tray_icon.h"
#include "workflow/workflow.h"

namespace brimvale::ui {

class SettingsDialog;

class WorkflowWindow : public ControllerWindow, public WorkflowView, public BrowserEvents {
 public:
  struct Options {
    VersionSource version;
    WorkflowSettings settings;
    WorkflowServices* services = nullptr;  // null: the launcher's own (LauncherServices)
    BrowserHost::Options browser;
    std::wstring title;  // the tray icon's tooltip
    bool tray = true;    // false: no tray icon is made
  };

  WorkflowWindow(MainWindow* main_window, ImageSlot* skin, Options options);
  ~WorkflowWindow() override;

  // The windows of the layout, then the browser and the tray icon.
  bool Create() override;
  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override;
  void OnCommand(int id) override;
  void PreTranslateMessage(const MSG* message) override;

  // WorkflowView
  std::unique_ptr<ProgressView> CreateProgressPanel() override;
  void ShowNoticeLayout() override { ControllerWindow::ShowNoticeLayout(); }
  void ShowLoginLayout() override { ControllerWindow::ShowLoginLayout(); }
  bool Navigate(const std::string& url) override;
  void SetTaskbarProgress(TaskbarProgress state, int percent) override;
  void EnsureCancelEnabled() override;
  bool AskRetry(const std::string& text) override;
  void RequestClose() override;
  void HideMainWindow() override;
  void RunSettingsDialog(const std::string& settings_path) override;

  // BrowserEvents
  void OnNavigateComplete(BrowserHost* host, const std::string& url) override;
  void OnNewWindow(BrowserHost* host, bool* cancel, uint32_t flags, const std::string& url_context,
                   const std::string& url) override;
  void OnDocumentComplete(BrowserHost*, const std::string&) override {}

  WorkflowController* workflow() const { return workflow_.get(); }
  BrowserHost* browser() const { return browser_.get(); }
  TaskbarListVel* taskbar() const { return taskbar_.get(); }
  TrayIcon* tray() const { return tray_.get(); }
  int open_questions() const { return questions_; }

 protected:
  void FitBrowser() override;

 private:
  // While a question or the settings dialog is open the main window takes no input and the
  // close button is disabled (a close from outside is refused); they nest.
  void BeginModal();
  void EndModal();
  // Ends the open question boxes with Cancel (the settings dialog stays).
  void CancelQuestions();

  Options options_;
  std::unique_ptr<WorkflowServices> own_services_;
  std::unique_ptr<BrowserHost> browser_;
  std::unique_ptr<TaskbarListVel> taskbar_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<WorkflowController> workflow_;
  SettingsDialog* settings_dialog_ = nullptr;  // while it runs
  int questions_ = 0;
  int modal_depth_ = 0;
  bool close_pending_ = false;
};

// MainWindow::Options::make_controller for the running launcher: its context's settings, its
// services, the tray icon with the title.
MainWindow::ControllerFactory WorkflowWindowFactory(VersionSource version, std::wstring title);

}  // namespace brimvale::ui
