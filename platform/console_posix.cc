#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/console.h"

namespace brimvale::platform {

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

FILE* DivertStandardOutput() {
  const int report_fd = ::dup(STDOUT_FILENO);
  FILE* report = report_fd >= 0 ? ::fdopen(report_fd, "w") : nullptr;
  if (report && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) return report;
  if (report) std::fclose(report);
  return nullptr;
}

// SIGINT and SIGTERM are blocked here, so every thread started later inherits the mask and
// only the waiting thread takes them.
void OnStopRequest(std::function<void(int)> on_stop) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals, on_stop = std::move(on_stop)] {
    for (;;) {
      int number = 0;
      if (sigwait(&stop_signals, &number) != 0) continue;
      on_stop(number);
    }
  }).detach();
}

}  // namespace brimvale::platform
