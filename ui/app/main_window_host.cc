// The skinned main window behind the interface start-up uses.
#include <cerrno>

#include "platform/environment.h"
#include "platform/version_record.h"
#include "ui/app/launcher.h"
#include "ui/app/message_loop.h"
#include "ui/main_window.h"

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

class SkinnedMainWindow : public LauncherMainWindow {
 public:
  explicit SkinnedMainWindow(std::unique_ptr<MainWindow> window) : window_(std::move(window)) {}
  void Show() override { window_->ShowNormal(); }
  void Activate() override {
    window_->ShowNormal();
    gtk_window_present(GTK_WINDOW(window_->window()));
  }
  TargetId controller() const override { return window_->controller() ? window_->controller()->id() : 0; }

 private:
  std::unique_ptr<MainWindow> window_;
};

}  // namespace

std::unique_ptr<LauncherMainWindow> CreateMainWindow(const std::string& title, int* error) {
  MainWindow::Options options;
  options.title = title;
  options.version = OwnVersion;
  options.on_destroy = [] { PostQuitMessage(0); };
  errno = 0;
  std::unique_ptr<MainWindow> window = MainWindow::Create(std::move(options));
  if (!window) {
    *error = errno;
    return nullptr;
  }
  *error = 0;
  return std::make_unique<SkinnedMainWindow>(std::move(window));
}

}  // namespace brimvale::ui
