// The content window with the workflow behind it: it carries the workflow's messages, timers
// and commands, shows its progress panels, questions and layouts, hosts the browser whose
// events feed the workflow, and reports progress to the taskbar. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "workflow/workflow.h"
#include "ui/gtk/controller_window.h"
#include "ui/gtk/main_window.h"
#include "ui/gtk/shell/browser_host.h"
#include "ui/gtk/shell/taskbar.h"
#include "ui/gtk/shell/tray_icon.h"

namespace brimvale::ui {

inline constexpr char kRetryButtonText[] = "重试(_R)";
inline constexpr char kCancelButtonText[] = "取消(_C)";

class WorkflowWindow : public ControllerWindow, public WorkflowView, public BrowserEvents {
 public:
  struct Options {
    VersionSource version;
    WorkflowSettings settings;
    WorkflowServices* services = nullptr;  // null: the launcher's own (LauncherServices)
    BrowserHost::Options browser;
    std::string title;      // the tray item's tooltip
    std::string tray_icon;  // a picture file for the tray item; empty: none is made
  };

  WorkflowWindow(MainWindow* main_window, ImageSlot* skin, Options options);
  ~WorkflowWindow() override;

  // The windows of the layout, then the browser, the taskbar object and the tray item.
  [[nodiscard]] bool Create() override;
  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override;
  void OnCommand(int id) override;
  void PreTranslateMessage(GdkEvent* event) override;

  // WorkflowView
  std::unique_ptr<ProgressView> CreateProgressPanel() override;
  void ShowNoticeLayout() override { ControllerWindow::ShowNoticeLayout(); }
  void ShowLoginLayout() override { ControllerWindow::ShowLoginLayout(); }
  [[nodiscard]] bool Navigate(const std::string& url) override;
  void SetTaskbarProgress(TaskbarProgress state, int percent) override;
  void EnsureCancelEnabled() override;
  [[nodiscard]] bool AskRetry(const std::string& text) override;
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
  // The open question box, or null.
  GtkWidget* question() const { return questions_.empty() ? nullptr : questions_.back(); }

 protected:
  void FitBrowser() override;

 private:
  // While a question or the settings dialog is open the main window takes no input and the
  // close button is disabled (a close from outside is refused); they nest.
  void BeginModal();
  void EndModal();

  Options options_;
  std::unique_ptr<WorkflowServices> own_services_;
  std::unique_ptr<BrowserHost> browser_;
  std::unique_ptr<TaskbarListVel> taskbar_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<WorkflowController> workflow_;
  std::vector<GtkWidget*> questions_;
  int modal_depth_ = 0;
  bool close_pending_ = false;
};

// MainWindow::Options::make_controller for the running launcher: its context's settings, its
// services, the browser's data in the per-user directory, the tray item with the title.
MainWindow::ControllerFactory WorkflowWindowFactory(VersionSource version, std::string title);

// Writes the launcher's icon out of the resource bundle to path (for the tray item); false
// when it cannot be written.
[[nodiscard]] bool WriteTrayIconFile(const std::string& path);

}  // namespace brimvale::ui
