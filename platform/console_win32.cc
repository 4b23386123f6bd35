#include <fcntl.h>
#include <io.h>

#include "platform/console.h"
#include "platform/win32.h"

namespace brimvale::platform {
namespace {

std::function<void(int)>* g_on_stop = nullptr;

// Runs on a thread the system starts for the event; returning TRUE keeps the process alive
// for the orderly stop (the system ends it after a while on a close).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (g_on_stop == nullptr) return FALSE;
  (*g_on_stop)(static_cast<int>(event));
  return TRUE;
}

}  // namespace

bool StandardOutputIsTerminal() { return ::_isatty(_fileno(stdout)) != 0; }

FILE* DivertStandardOutput() {
  std::fflush(stdout);
  const int report_fd = ::_dup(_fileno(stdout));
  FILE* report = report_fd >= 0 ? ::_fdopen(report_fd, "w") : nullptr;
  if (report && ::_dup2(_fileno(stderr), _fileno(stdout)) >= 0) return report;
  if (report) std::fclose(report);
  return nullptr;
}

void OnStopRequest(std::function<void(int)> on_stop) {
  g_on_stop = new std::function<void(int)>(std::move(on_stop));  // lives as long as the process
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace brimvale::platform
