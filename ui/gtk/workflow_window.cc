#include "ui/gtk/workflow_window.h"

#include <glib/gstdio.h>

#include "core/app_context.h"
#include "core/journal.h"
#include "core/strings.h"
#include "workflow/workflow_services.h"
#include "platform/file.h"
#include "platform/process.h"
#include "resources/resources.h"
#include "ui/gtk/controls.h"
#include "ui/gtk/shared.h"
#include "ui/gtk/shell/settings_dialog.h"

namespace brimvale::ui {
namespace {

constexpr int kResponseRetry = 4;  // IDRETRY

// One progress panel over the backdrop, destroyed with its state.
class PanelView : public ProgressView {
 public:
  explicit PanelView(BackdropPanel* backdrop) {
    panel_ = std::make_unique<ProgressPanel>();
    if (backdrop != nullptr) panel_->FillBackdrop(*backdrop);
  }
  void SetText(const std::string& text) override { panel_->SetText(text); }
  void SetPosition(int percent) override { panel_->SetPosition(percent); }
  void SetMarquee(bool on) override { panel_->SetMarquee(on); }
  void HideBar() override { panel_->HideBar(); }

 private:
  std::unique_ptr<ProgressPanel> panel_;
};

}  // namespace

WorkflowWindow::WorkflowWindow(MainWindow* main_window, ImageSlot* skin, Options options)
    : ControllerWindow(main_window, skin, options.version), options_(std::move(options)) {
  WorkflowServices* services = options_.services;
  if (services == nullptr) {
    own_services_ = std::make_unique<LauncherServices>();
    services = own_services_.get();
  }
  workflow_ = std::make_unique<WorkflowController>(this, this, services, options_.settings);
  // Only for other programs to find the game; the launcher needs it for nothing.
  (void)WriteInstallPath(options_.settings.application_directory.c_str());
}

WorkflowWindow::~WorkflowWindow() {
  // The taskbar is cleared and the state goes (stopping the engine) while the windows exist.
  workflow_.reset();
  if (browser_) browser_->Destroy();
  browser_.reset();
  tray_.reset();
  taskbar_.reset();
}

bool WorkflowWindow::Create() {
  if (!ControllerWindow::Create()) return false;
  browser_ = BrowserHost::Create(browser_slot(), this, options_.browser);
  if (!browser_) LogLine("Browser not available");
  platform::MarkHandlesNotInherited();
  if (!options_.tray_icon.empty()) {
    TrayIcon::Options tray;
    tray.icon = options_.tray_icon;
    tray.title = options_.title;
    tray.on_command = TrayCommandsFor(main_window());
    tray_ = TrayIcon::Create(std::move(tray));
    if (tray_) tray_->TrackWindow(main_window()->window());
  }
  return true;
}

LParam WorkflowWindow::HandleMessage(uint32_t message, WParam wparam, LParam lparam) {
  if (message == kWmCommand) return ControllerWindow::HandleMessage(message, wparam, lparam);
  // The taskbar button is claimed when the workflow first starts, not at creation: a second
  // launcher that only shows the first one must not touch the desktop id they share.
  if (message == kMsgRestartWorkflow && !taskbar_) {
    taskbar_ = TaskbarListVel::Create();
    if (taskbar_) taskbar_->SetProgressState(TaskbarState::kNormal);
  }
  LParam result = 0;
  if (workflow_ && workflow_->HandleMessage(message, wparam, lparam, &result)) return result;
  return ControllerWindow::HandleMessage(message, wparam, lparam);
}

void WorkflowWindow::OnCommand(int id) {
  ControllerWindow::OnCommand(id);
  if (workflow_) workflow_->OnCommand(id);
}

void WorkflowWindow::PreTranslateMessage(GdkEvent* event) {
  if (browser_) browser_->PreTranslate(event);
}

std::unique_ptr<ProgressView> WorkflowWindow::CreateProgressPanel() {
  return std::make_unique<PanelView>(backdrop());
}

bool WorkflowWindow::Navigate(const std::string& url) { return browser_ && browser_->Navigate(url); }

void WorkflowWindow::FitBrowser() {
  if (browser_) browser_->Resize();
}

void WorkflowWindow::SetTaskbarProgress(TaskbarProgress state, int percent) {
  if (!taskbar_) return;
  switch (state) {
    case TaskbarProgress::kNormal:
      // State and value in one signal: no dock shows an empty or stale bar in between.
      taskbar_->ReportProgress(percent);
      break;
    case TaskbarProgress::kNone: taskbar_->SetProgressState(TaskbarState::kNoProgress); break;
    case TaskbarProgress::kIndeterminate: taskbar_->SetProgressState(TaskbarState::kIndeterminate); break;
  }
}

void WorkflowWindow::EnsureCancelEnabled() {
  if (cancel_button()) cancel_button()->SetEnabled(true);
  if (close_button() && IsEnabled()) close_button()->SetEnabled(true);
}

void WorkflowWindow::BeginModal() {
  if (modal_depth_++ == 0) {
    gtk_widget_set_sensitive(main_window()->window(), FALSE);
    Enable(false);
  }
}

void WorkflowWindow::EndModal() {
  if (--modal_depth_ > 0) return;
  Enable(true);
  gtk_widget_set_sensitive(main_window()->window(), TRUE);
  if (close_pending_) {
    close_pending_ = false;
    PostMessage(main_window()->id(), kWmSysCommand, kScClose, 0);
  }
}

bool WorkflowWindow::AskRetry(const std::string& text) {
  BeginModal();
  GtkWidget* box =
      gtk_message_dialog_new(GTK_WINDOW(main_window()->window()),
                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), LoadText(kTextAppName).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(box), kRetryButtonText, kResponseRetry, kCancelButtonText,
                         GTK_RESPONSE_CANCEL, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), kResponseRetry);
  questions_.push_back(box);
  // A nested loop: posted messages keep being handled while the question is open.
  int answer = gtk_dialog_run(GTK_DIALOG(box));
  std::erase(questions_, box);
  gtk_widget_destroy(box);
  const bool closing = close_pending_;
  EndModal();
  return answer == kResponseRetry && !closing;
}

void WorkflowWindow::RequestClose() {
  if (modal_depth_ > 0) {
    // The close follows when the last dialog has returned, so a dialog's close rule does not
    // swallow it. Questions end at once (the workflow is leaving); the settings dialog stays
    // until the player closes it, so a choice being made is neither lost nor saved unasked.
    close_pending_ = true;
    for (GtkWidget* box : questions_) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
    return;
  }
  PostMessage(main_window()->id(), kWmSysCommand, kScClose, 0);
}

void WorkflowWindow::HideMainWindow() { main_window()->Hide(); }

void WorkflowWindow::RunSettingsDialog(const std::string& settings_path) {
  BeginModal();
  {
    SettingsDialog dialog(GTK_WINDOW(main_window()->window()), settings_path);
    dialog.Run();
  }
  EndModal();
}

void WorkflowWindow::OnNavigateComplete(BrowserHost*, const std::string& url) {
  if (workflow_) workflow_->OnNavigateComplete(url);
}

void WorkflowWindow::OnNewWindow(BrowserHost*, bool* cancel, uint32_t, const std::string&,
                                 const std::string& url) {
  // The workflow decides and opens outside pages itself.
  *cancel = true;
  if (workflow_) workflow_->OnNewWindow(url);
}

bool WriteTrayIconFile(const std::string& path) {
  g_autoptr(GBytes) bytes =
      g_resource_lookup_data(LauncherResources(), "/com/brimvale/launcher/pictures/icon_48.png",
                             G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return false;
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  std::string directory = path.substr(0, path.rfind('/'));
  g_mkdir_with_parents(directory.c_str(), 0700);
  return g_file_set_contents(path.c_str(), static_cast<const char*>(data), static_cast<gssize>(size),
                             nullptr);
}

MainWindow::ControllerFactory WorkflowWindowFactory(VersionSource version, std::string title) {
  return [version, title](MainWindow* main, ImageSlot* skin) -> std::unique_ptr<ControllerWindow> {
    const AppContext& context = GetAppContext();
    WorkflowWindow::Options options;
    options.version = version;
    options.settings = WorkflowSettings::FromContext(context);
    options.title = title;
    if (!context.appdata_directory.empty()) {
      options.browser.data_directory = context.appdata_directory + "browser/";
      std::string icon = context.appdata_directory + "brimvale-launcher.png";
      if (WriteTrayIconFile(icon)) options.tray_icon = icon;
    }
    return std::make_unique<WorkflowWindow>(main, skin, std::move(options));
  };
}

}  // namespace brimvale::ui
