#include "ui/win32/app/launcher.h"

#include <objidl.h>
// after objidl.h
#include <gdiplus.h>

#include <cerrno>

#include "core/app_context.h"
#include "core/journal.h"
#include "core/strings.h"
#include "core/user_install.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/version_record.h"
#include "ui/win32/app/error_box.h"
#include "ui/win32/app/message_loop.h"
#include "ui/win32/wide.h"
#include "ui/win32/workflow_window.h"

namespace brimvale::ui {
namespace {

// The launcher's own version record, read once: the file does not change while it runs.
FileVersionFields OwnVersion() {
  static const FileVersionFields version = [] {
    platform::FileVersion record;
    FileVersionFields fields;
    if (platform::FindVersionRecord(platform::ModulePath(), &record)) {
      fields = FileVersionFields{record.major, record.minor, record.build, record.revision};
    }
    return fields;
  }();
  return version;
}

void JournalSystem() {
  // GetVersionExW reports what the manifest claims; the kernel's own record is the truth.
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get = reinterpret_cast<RtlGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (get == nullptr || get(&version) != 0) version = OSVERSIONINFOW{};
  LogLine("OS: %d.%d %s", static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
          Utf8(version.szCSDVersion).c_str());
}

}  // namespace

// The main window's entry in the loop's pre-translation chain: hands every message on to the
// controller window.
class LauncherMainWindow::Filter : public MessageFilter {
 public:
  explicit Filter(LauncherMainWindow* owner) : owner_(owner) {}
  void PreTranslateMessage(const MSG* message) override {
    MainWindow* window = owner_->window();
    if (window != nullptr && window->controller() != nullptr)
      window->controller()->PreTranslateMessage(message);
  }

 private:
  LauncherMainWindow* owner_;
};

LauncherMainWindow::~LauncherMainWindow() {
  if (MessageLoop* loop = GetMessageLoop(); loop != nullptr && filter_)
    loop->RemoveMessageFilter(filter_.get());
  window_.reset();
}

bool LauncherMainWindow::Create(const std::wstring& title) {
  filter_ = std::make_unique<Filter>(this);
  MainWindow::Options options;
  options.title = title;
  options.version = OwnVersion;
  options.make_controller = WorkflowWindowFactory(OwnVersion, title);
  options.on_destroy = [this] {
    if (MessageLoop* loop = GetMessageLoop(); loop != nullptr) loop->RemoveMessageFilter(filter_.get());
    PostQuitMessage(0);
  };
  window_ = MainWindow::Create(std::move(options));
  if (!window_) return false;
  if (MessageLoop* loop = GetMessageLoop(); loop != nullptr) loop->AddMessageFilter(filter_.get());
  return true;
}

void LauncherMainWindow::ShowError(const std::string& text) { ShowErrorBox(nullptr, "%s", text.c_str()); }

void LauncherMainWindow::Activate() {
  // A request may arrive while the window closes.
  if (hwnd() == nullptr) return;
  ShowWindow(hwnd(), SW_SHOWNORMAL);
  SetForegroundWindow(hwnd());
}

HWND FindRunningLauncherWindow() {
  HWND found = nullptr;
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        if (GetPropW(window, kRunningLauncherProperty) == nullptr) return TRUE;
        *reinterpret_cast<HWND*>(data) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

int RunMainWindow() {
  MessageLoop loop;
  RegisterMessageLoop(&loop);

  LauncherMainWindow window;
  if (!window.Create(Wide(LoadText(kTextTitle)))) {
    const int error = static_cast<int>(GetLastError());
    LogLine("Create main window failed, error: %d", error);
    ShowErrorBox(nullptr, LoadText(kTextMainWindowFailed).c_str(), error);
    UnregisterMessageLoop();
    return -1;
  }

  SingleInstance instance;
  const int result = EnsureSingleInstance(&window, &instance);
  if (result == kInstanceExists) {
    // The running launcher was asked over its channel; showing its window from here as well
    // lets the system hand it the foreground, which it grants the process started last.
    if (HWND other = FindRunningLauncherWindow(); other != nullptr) {
      ShowWindow(other, SW_SHOW);
      SetForegroundWindow(other);
    }
  }
  const std::string& directory = GetAppContext().application_directory;
  if (instance.held() && !platform::ChangeDirectory(directory)) {
    // The engine works in the current folder: anywhere else it would install the game there.
    const StartupFailure failure{"enter the folder", directory, errno};
    LogLine("Start-up failed: %s", failure.Describe().c_str());
    window.ShowError("The launcher " + failure.Describe() + ".");
    instance.Release();
  }
  if (instance.held()) {
    SetPropW(window.hwnd(), kRunningLauncherProperty, reinterpret_cast<HANDLE>(1));
    ShowWindow(window.hwnd(), SW_SHOWNORMAL);
    UpdateWindow(window.hwnd());
    ControllerWindow* controller = window.window()->controller();
    if (controller != nullptr) PostMessage(controller->id(), kStartWorkflowMessage, 0, 0);
    loop.Run();
  }

  UnregisterMessageLoop();
  if (window.hwnd() != nullptr) RemovePropW(window.hwnd(), kRunningLauncherProperty);
  instance.Release();
  return 0;  // the window object goes now, deleting the controller, which stops its step
}

int RunLauncher(HINSTANCE instance) {
  ReserveJournal(4096);
  JournalSystem();
  const AppContext& context = GetAppContext();
  if (!context.ready) return 0;  // the context has journalled why
  LogLine("System AppData Directory: %s", context.appdata_directory.c_str());
  LogLine("Application Full Path: %s", context.application_directory.c_str());
  LogLine("Game Directory: %s", context.config.game_directory.c_str());

  HRESULT ole = OleInitialize(nullptr);
  if (FAILED(ole)) {
    LogLine("Ole init failed, error: 0x%08x", static_cast<unsigned>(ole));
    ShowErrorBox(nullptr, LoadText(kTextOleInitFailed).c_str(), static_cast<int>(ole));
    return 0;
  }
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR gdiplus = 0;
  if (Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr) != Gdiplus::Ok) {
    LogLine("Gdiplus initializ failed");
    MessageBoxW(nullptr, L"Gdiplus initializ failed", nullptr, MB_ICONERROR);
    OleUninitialize();
    return 0;
  }
  if (!CreateSharedFonts()) LogLine("Init fonts failed");
  SkinImageRegistry::Create(instance);
  InitWindowModule();
  RunMainWindow();
  TermWindowModule();
  SkinImageRegistry::Destroy();
  Gdiplus::GdiplusShutdown(gdiplus);
  OleUninitialize();
  return 0;
}

}  // namespace brimvale::ui
