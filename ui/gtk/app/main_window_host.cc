// The skinned main window behind the interface start-up uses.
#include <cerrno>

#include "platform/environment.h"
#include "platform/version_record.h"
#include "ui/gtk/app/launcher.h"
#include "ui/gtk/app/message_loop.h"
#include "ui/gtk/main_window.h"
#include "ui/gtk/workflow_window.h"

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

// Also the main window's entry in the loop's pre-translation chain, from creation until the
// window is destroyed.
class SkinnedMainWindow : public LauncherMainWindow, public MessageFilter {
 public:
  ~SkinnedMainWindow() override {
    LeaveChain();
    window_.reset();
  }

  bool Create(const std::string& title) {
    MainWindow::Options options;
    options.title = title;
    options.version = OwnVersion;
    options.make_controller = WorkflowWindowFactory(OwnVersion, title);
    options.on_destroy = [this] {
      LeaveChain();
      PostQuitMessage(0);
    };
    window_ = MainWindow::Create(std::move(options));
    if (!window_) return false;
    loop_ = GetMessageLoop();
    if (loop_ != nullptr) loop_->AddMessageFilter(this);
    return true;
  }

  void Show() override { window_->ShowNormal(); }
  void Activate() override {
    if (!window_->destroyed()) window_->ShowNormal();  // a request may arrive while it closes
  }
  TargetId controller() const override { return window_->controller() ? window_->controller()->id() : 0; }
  void PreTranslateMessage(GdkEvent* event) override { window_->PreTranslateMessage(event); }

 private:
  void LeaveChain() {
    if (loop_ != nullptr) loop_->RemoveMessageFilter(this);
    loop_ = nullptr;
  }

  std::unique_ptr<MainWindow> window_;
  MessageLoop* loop_ = nullptr;
};

}  // namespace

std::unique_ptr<LauncherMainWindow> CreateMainWindow(const std::string& title, int* error) {
  auto window = std::make_unique<SkinnedMainWindow>();
  errno = 0;
  if (!window->Create(title)) {
    *error = errno;
    return nullptr;
  }
  *error = 0;
  return window;
}

}  // namespace brimvale::ui
