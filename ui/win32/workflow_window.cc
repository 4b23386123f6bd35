#include "ui/win32/workflow_window.h"

#include "core/app_context.h"
#include "core/journal.h"
#include "ui/win32/shell/settings_dialog.h"
#include "ui/win32/wide.h"
#include "workflow/workflow_services.h"

namespace brimvale::ui {
namespace {

// One progress panel over the backdrop, destroyed with its state.
class PanelView : public ProgressView {
 public:
  explicit PanelView(BackdropPanel* backdrop) {
    if (backdrop != nullptr && backdrop->hwnd() != nullptr) panel_.Create(backdrop->hwnd());
  }
  void SetText(const std::string& text) override { panel_.SetText(text); }
  void SetPosition(int percent) override { panel_.SetPosition(percent); }
  void SetMarquee(bool on) override { panel_.SetMarquee(on); }
  void HideBar() override { panel_.HideBar(); }

 private:
  ProgressPanel panel_;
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
  if (browser_panel() != nullptr && browser_panel()->hwnd() != nullptr) {
    browser_ = BrowserHost::Create(browser_panel()->hwnd(), this, options_.browser);
  }
  if (!browser_) LogLine("Browser not available");
  if (options_.tray) {
    TrayIcon::Options tray;
    tray.title = Utf8(options_.title);
    tray.on_command = TrayCommandsFor(main_hwnd());
    tray_ = TrayIcon::Create(std::move(tray));
    if (tray_) tray_->TrackWindow(main_hwnd());
  }
  return true;
}

LParam WorkflowWindow::HandleMessage(uint32_t message, WParam wparam, LParam lparam) {
  // The taskbar button exists once the main window has been shown: claimed when the workflow
  // first starts, not at creation (a second launcher never touches it).
  if (message == kMsgRestartWorkflow && !taskbar_) taskbar_ = TaskbarListVel::Create(main_hwnd());
  LParam result = 0;
  if (workflow_ && workflow_->HandleMessage(message, wparam, lparam, &result)) return result;
  return ControllerWindow::HandleMessage(message, wparam, lparam);
}

void WorkflowWindow::OnCommand(int id) {
  ControllerWindow::OnCommand(id);
  if (workflow_) workflow_->OnCommand(id);
}

void WorkflowWindow::PreTranslateMessage(const MSG* message) {
  if (browser_) browser_->PreTranslate(message);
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
    case TaskbarProgress::kNormal: taskbar_->ReportProgress(percent); break;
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
    EnableWindow(main_hwnd(), FALSE);
    SetEnabled(false);
  }
}

void WorkflowWindow::EndModal() {
  if (--modal_depth_ > 0) return;
  SetEnabled(true);
  EnableWindow(main_hwnd(), TRUE);
  if (close_pending_) {
    close_pending_ = false;
    PostMessageW(main_hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
  }
}

bool WorkflowWindow::AskRetry(const std::string& text) {
  BeginModal();
  ++questions_;
  // MessageBoxW runs its own loop: posted messages keep being handled while it is open.
  int answer = MessageBoxW(hwnd(), Wide(text).c_str(), nullptr, MB_RETRYCANCEL | MB_ICONERROR);
  --questions_;
  const bool closing = close_pending_;
  EndModal();
  return answer == IDRETRY && !closing;
}

void WorkflowWindow::CancelQuestions() {
  struct Search {
    HWND owner;
    HWND keep;
  } search{hwnd(), settings_dialog_ != nullptr ? settings_dialog_->window() : nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (window != s->keep && GetWindow(window, GW_OWNER) == s->owner && wcscmp(name, L"#32770") == 0) {
          PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
}

void WorkflowWindow::RequestClose() {
  if (modal_depth_ > 0) {
    // The close follows when the last dialog has returned, so a dialog's close rule does not
    // swallow it. Questions end at once (the workflow is leaving); the settings dialog stays
    // until the player closes it, so a choice being made is neither lost nor saved unasked.
    close_pending_ = true;
    if (questions_ > 0) CancelQuestions();
    return;
  }
  PostMessageW(main_hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
}

void WorkflowWindow::HideMainWindow() { ShowWindow(main_hwnd(), SW_HIDE); }

void WorkflowWindow::RunSettingsDialog(const std::string& settings_path) {
  BeginModal();
  {
    SettingsDialog dialog(hwnd(), settings_path);
    settings_dialog_ = &dialog;
    dialog.Run();
    settings_dialog_ = nullptr;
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

MainWindow::ControllerFactory WorkflowWindowFactory(VersionSource version, std::wstring title) {
  return [version, title](MainWindow* main, ImageSlot* skin) -> std::unique_ptr<ControllerWindow> {
    WorkflowWindow::Options options;
    options.version = version;
    options.settings = WorkflowSettings::FromContext(GetAppContext());
    options.title = title;
    return std::make_unique<WorkflowWindow>(main, skin, std::move(options));
  };
}

}  // namespace brimvale::ui
