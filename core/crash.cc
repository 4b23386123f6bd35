#include "core/crash.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/environment.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace brimvale {
namespace {

// Everything the handler needs is prepared at installation: after a crash it may neither
// allocate nor take locks.
constexpr size_t kMaxPath = 4096;
char g_report_path[kMaxPath + 8];
char g_report_temp[kMaxPath + 16];  // written first, then renamed over the report
char g_exe_path[kMaxPath];
bool g_helper_enabled = false;
std::atomic<uint32_t> g_crashing_thread{0};

constexpr char kHelperMarkerPrefix[] = "BRIMVALE_CRASH_BOX=";
// The helper's environment leaves out the marker it gets anew and the test's crash request.
constexpr const char* kDroppedVariables[] = {"BRIMVALE_CRASH_BOX=", "BRIMVALE_TEST_CRASH=", nullptr};
// The marker with the text, and the text alone (for stderr), made at crash time.
char g_helper_marker[sizeof(kHelperMarkerPrefix) + sizeof(g_report_path) + 512];

void OnCrash(const platform::CrashInfo& info) { WriteCrashDump(info); }

}  // namespace

size_t FormatCrashText(char* out, size_t capacity, const char* report_path, int error) {
  if (capacity == 0) return 0;
  size_t used = 0;
  auto add = [&](const char* part) {
    for (; *part != '\0' && used + 1 < capacity; ++part) out[used++] = *part;
  };
  add(kCrashHeadline);
  if (error == 0) {
    add("\r\nMore information has been written into '");
    add(report_path);
    add("' file.");
  } else {
    add("\r\nNo information could be written into '");
    add(report_path);
    add("' file: ");
    const char* reason = platform::ErrorText(error);
    add(reason != nullptr ? reason : "unknown error");
    add(".");
  }
  out[used] = '\0';
  return used;
}

std::string CrashReportPath(std::string_view executable_path) {
  return std::string(executable_path) + ".dmp";
}

void InstallCrashHandlers(const char* report_path) {
  const std::string executable = platform::ModulePath();
  std::strncpy(g_exe_path, executable.size() < sizeof(g_exe_path) ? executable.c_str() : "",
               sizeof(g_exe_path) - 1);
  const char* report = report_path;
  std::string own;
  if (report == nullptr) {
    own = g_exe_path[0] != '\0' ? CrashReportPath(g_exe_path) : std::string();
    report = own.c_str();
  }
  std::strncpy(g_report_path, report, sizeof(g_report_path) - 1);
  g_report_path[sizeof(g_report_path) - 1] = '\0';
  std::strncpy(g_report_temp, g_report_path, sizeof(g_report_temp) - 8);
  g_report_temp[sizeof(g_report_temp) - 8] = '\0';
  std::strcat(g_report_temp, ".new");
  platform::InstallCrashHooks(OnCrash);
}

void EnableCrashBoxHelper() { g_helper_enabled = g_exe_path[0] != '\0'; }

void WriteCrashDump(const platform::CrashInfo& info) {
  uint32_t self = platform::CurrentThreadId();
  uint32_t none = 0;
  if (!g_crashing_thread.compare_exchange_strong(none, self)) {
    if (none == self) platform::EndProcess(kCrashExitStatus);  // a fault while reporting
    platform::BlockForever();                                  // another thread reports and ends the process
  }
  int error = ENOENT;
  if (g_report_path[0] != '\0')
    error = platform::WriteCrashReport(g_report_path, g_report_temp, g_exe_path, info);
  const size_t prefix = sizeof(kHelperMarkerPrefix) - 1;
  std::memcpy(g_helper_marker, kHelperMarkerPrefix, prefix);
  const char* text = g_helper_marker + prefix;
  size_t length =
      FormatCrashText(g_helper_marker + prefix, sizeof(g_helper_marker) - prefix, g_report_path, error);
  platform::WriteStandardError(text, length);
  platform::WriteStandardError("\n", 1);
  if (g_helper_enabled && platform::DisplayNamed())
    platform::RunAndWait(g_exe_path, g_helper_marker, kDroppedVariables);
  platform::EndProcess(kCrashExitStatus);
}

void CrashIfRequestedForTesting() {
  const char* how = std::getenv(kTestCrashVariable);
  if (how == nullptr || how[0] == '\0') return;
  if (std::strcmp(how, "thread") == 0) {
    std::thread([] { throw std::runtime_error("test crash on a worker thread"); }).join();
  } else if (std::strcmp(how, "abort") == 0) {
    std::abort();
  }
  // An address in the unmapped first page, hidden from the compiler so this stays a real fault.
  volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

}  // namespace brimvale
