// A private X display for one test process: Xvfb on the first free display number with a
// compositor, so that tests that click and take screenshots never meet another test's windows.
#pragma once

#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace brimvale::testing {

class OwnDisplay {
  // The servers end with the test process, however it ends; also when it ended before the
  // child could ask for that.
  static void DieWithParent(gpointer parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(0);
  }

 public:
  // compositor: run a compositing manager (alpha shows); without one the window's shape counts.
  explicit OwnDisplay(bool compositor = true) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* xvfb[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                          "1280x1024x24", "-nolisten",  "tcp",      nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(
            nullptr, const_cast<char**>(xvfb), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_LEAVE_DESCRIPTORS_OPEN |
                        G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            DieWithParent, GINT_TO_POINTER(getpid()), &xvfb_, &error)) {
      g_clear_error(&error);
      close(fds[0]);
      close(fds[1]);
      return;
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    const char* comp[] = {"xcompmgr", nullptr};
    if (compositor && g_spawn_async(nullptr, const_cast<char**>(comp), nullptr,
                                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                    DieWithParent, GINT_TO_POINTER(getpid()), &compositor_, nullptr)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it take the screen
    }
  }

  ~OwnDisplay() {
    for (GPid pid : {compositor_, xvfb_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& name() const { return display_; }

 private:
  GPid xvfb_ = 0;
  GPid compositor_ = 0;
  std::string display_;
};

}  // namespace brimvale::testing
