#include "core/crash.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brimvale {
namespace {

// Everything the handler needs is prepared at installation: after a crash it may neither
// allocate nor take locks.
char g_report_path[PATH_MAX + 8];
char g_report_temp[PATH_MAX + 16];  // written first, then renamed over the report
char g_exe_path[PATH_MAX];
bool g_helper_enabled = false;
char g_reason[1024];
std::atomic<pid_t> g_crashing_thread{0};

constexpr size_t kAltStackSize = 256 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

constexpr size_t kMaxHelperEnv = 512;
char* g_helper_env[kMaxHelperEnv];
constexpr char kHelperMarkerPrefix[] = "BRIMVALE_CRASH_BOX=";
// The marker with the text, and the text alone (for stderr), made at crash time.
char g_helper_marker[sizeof(kHelperMarkerPrefix) + sizeof(g_report_path) + 512];

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    default: return "?";
  }
}

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A small buffered writer with number formatting that needs neither the heap nor stdio.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { Flush(); }
  Out& Text(const char* text) { return Bytes(text, std::strlen(text)); }
  Out& Bytes(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (used_ == sizeof(buffer_)) Flush();
      buffer_[used_++] = data[i];
    }
    return *this;
  }
  Out& Dec(long long value) {
    char digits[24];
    size_t n = 0;
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (value < 0) Bytes("-", 1);
    while (n > 0) Bytes(&digits[--n], 1);
    return *this;
  }
  Out& Hex(uintptr_t value) {
    char digits[2 + 2 * sizeof(uintptr_t)];
    size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    Bytes("0x", 2);
    while (n > 0) Bytes(&digits[--n], 1);
    return *this;
  }
  void Flush() {
    WriteAll(fd_, buffer_, used_);
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[1024];
  size_t used_ = 0;
};

// The executable mappings of /proc/self/maps: what was loaded, and where.
void WriteModules(int fd) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char chunk[4096];
  char line[PATH_MAX + 128];
  size_t line_used = 0;
  auto emit = [&] {
    // "start-end perms offset dev inode path": keep executable mappings of a file.
    const char* perms = std::strchr(line, ' ');
    if (perms != nullptr && perms[1] != '\0' && perms[2] != '\0' && perms[3] == 'x' &&
        std::strchr(line, '/') != nullptr) {
      WriteAll(fd, line, line_used);
      WriteAll(fd, "\n", 1);
    }
    line_used = 0;
  };
  for (;;) {
    ssize_t n = ::read(maps, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        line[line_used] = '\0';
        emit();
      } else if (line_used + 1 < sizeof(line)) {
        line[line_used++] = chunk[i];
      }  // an over-long line keeps its start, which names the mapping well enough
    }
  }
  ::close(maps);
}

void WriteReport(int fd, int signal, const siginfo_t* info, const void* context) {
  {
    Out out(fd);
    out.Text("Brimvale launcher crash report\n");
    out.Text("executable: ").Text(g_exe_path).Text("\n");
    out.Text("process: ").Dec(::getpid()).Text("\nthread: ").Dec(::gettid()).Text("\n");
    if (signal == 0) {
      out.Text("reason: std::terminate");
      if (g_reason[0] != '\0') out.Text(" (").Text(g_reason).Text(")");
      out.Text("\n");
    } else {
      out.Text("signal: ").Dec(signal).Text(" (").Text(SignalName(signal)).Text(")\n");
      if (info != nullptr) {
        out.Text("code: ").Dec(info->si_code).Text("\n");
        out.Text("address: ").Hex(reinterpret_cast<uintptr_t>(info->si_addr)).Text("\n");
      }
#if defined(__x86_64__)
      if (context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        out.Text("instruction: ").Hex(static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP])).Text("\n");
      }
#else
      (void)context;
#endif
    }
    out.Text("backtrace:\n");
  }
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  WriteAll(fd, "modules:\n", 9);
  WriteModules(fd);
}

bool DisplayNamed() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if ((StartsWith(*e, "DISPLAY=") && (*e)[8] != '\0') ||
        (StartsWith(*e, "WAYLAND_DISPLAY=") && (*e)[16] != '\0')) {
      return true;
    }
  }
  return false;
}

// Starts the executable again as the crash box and waits until the user has closed it.
void RunHelper() {
  size_t n = 0;
  g_helper_env[n++] = g_helper_marker;
  for (char** e = environ; e != nullptr && *e != nullptr && n + 1 < kMaxHelperEnv; ++e) {
    if (StartsWith(*e, "BRIMVALE_CRASH_BOX=") || StartsWith(*e, "BRIMVALE_TEST_CRASH=")) continue;
    g_helper_env[n++] = *e;
  }
  g_helper_env[n] = nullptr;
  char* argv[] = {g_exe_path, nullptr};
  pid_t pid = ::_Fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    ::execve(g_exe_path, argv, g_helper_env);
    ::_exit(127);
  }
  if (pid < 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void OnSignal(int signal, siginfo_t* info, void* context) { WriteCrashDump(signal, info, context); }

void OnTerminate() {
  // Name the exception that escaped, if one did. Not a signal handler: this may allocate.
  g_reason[0] = '\0';
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    std::strncat(g_reason, "uncaught exception ", sizeof(g_reason) - 1);
    std::strncat(g_reason, type->name(), sizeof(g_reason) - std::strlen(g_reason) - 1);
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      std::strncat(g_reason, ": ", sizeof(g_reason) - std::strlen(g_reason) - 1);
      std::strncat(g_reason, e.what(), sizeof(g_reason) - std::strlen(g_reason) - 1);
    } catch (...) {
    }
  }
  WriteCrashDump(0, nullptr, nullptr);
}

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
    // A fixed table of the C library: no allocation, no locale.
    const char* reason = ::strerrordesc_np(error);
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
  ssize_t n = ::readlink("/proc/self/exe", g_exe_path, sizeof(g_exe_path) - 1);
  g_exe_path[n > 0 ? n : 0] = '\0';
  const char* report = report_path;
  std::string own;
  if (report == nullptr) {
    own = n > 0 ? CrashReportPath(g_exe_path) : std::string();
    report = own.c_str();
  }
  std::strncpy(g_report_path, report, sizeof(g_report_path) - 1);
  g_report_path[sizeof(g_report_path) - 1] = '\0';
  std::strncpy(g_report_temp, g_report_path, sizeof(g_report_temp) - 8);
  g_report_temp[sizeof(g_report_temp) - 8] = '\0';
  std::strcat(g_report_temp, ".new");

  // backtrace() loads its unwinder on first use; do that now rather than inside a handler.
  void* frames[2];
  ::backtrace(frames, 2);

  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = kAltStackSize;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  // SA_NODEFER: a fault inside the handler re-enters it and ends the process with our status.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  std::set_terminate(OnTerminate);
}

void EnableCrashBoxHelper() { g_helper_enabled = g_exe_path[0] != '\0'; }

void WriteCrashDump(int signal, const siginfo_t* info, const void* context) {
  pid_t self = ::gettid();
  pid_t none = 0;
  if (!g_crashing_thread.compare_exchange_strong(none, self)) {
    if (none == self) ::_exit(kCrashExitStatus);  // a fault while reporting
    for (;;) ::pause();                            // another thread reports and ends the process
  }
  int error = ENOENT;
  if (g_report_path[0] != '\0') {
    // A link placed at either name must not carry the report elsewhere: the temporary name is
    // made anew without following links, and the rename replaces whatever stands at the report.
    ::unlink(g_report_temp);
    int fd = ::open(g_report_temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteReport(fd, signal, info, context);
      error = ::close(fd) == 0 ? 0 : errno;
      if (error == 0 && ::rename(g_report_temp, g_report_path) != 0) error = errno;
      if (error != 0) ::unlink(g_report_temp);
    } else {
      error = errno;
    }
  }
  const size_t prefix = sizeof(kHelperMarkerPrefix) - 1;
  std::memcpy(g_helper_marker, kHelperMarkerPrefix, prefix);
  const char* text = g_helper_marker + prefix;
  size_t length = FormatCrashText(g_helper_marker + prefix, sizeof(g_helper_marker) - prefix, g_report_path, error);
  WriteAll(2, text, length);
  WriteAll(2, "\n", 1);
  if (g_helper_enabled && DisplayNamed()) RunHelper();
  ::_exit(kCrashExitStatus);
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
