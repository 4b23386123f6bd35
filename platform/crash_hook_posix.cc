/*
 * Turns a fatal signal or std::terminate into a call of the installed handler, and gives that
 * handler the means to write a report and start a helper program. OnSignal and OnTerminate each
 * fill a CrashInfo and pass it to g_handler, which therefore has to be set before either is
 * registered. WriteCrashReport formats its text through Out and WriteAll with plain write calls,
 * then renames the finished file into place. Static buffers hold the alternate stack, the reason
 * and the helper's environment, because the heap may be unusable after a crash.
 */
#include "platform/crash_hook.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/descriptor_posix.h"
#include "platform/handle.h"

extern char** environ;

namespace brimvale::platform {
namespace {

// Everything the hooks need is prepared at installation: after a crash they may neither
// allocate nor take locks.
CrashHandler g_handler = nullptr;
char g_reason[1024];

constexpr size_t kAltStackSize = 256 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

// One slot goes to the caller's entry and one to the closing null, which leaves 510 for inherited
// variables.
constexpr size_t kMaxHelperEnv = 512;
char* g_helper_env[kMaxHelperEnv];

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

// Goes on after short writes and EINTR; any other error, or a write of nothing, drops the rest
// without telling the caller.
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
      // Text longer than the buffer leaves in pieces: 2500 bytes into an empty buffer flush 1024
      // twice and leave 452 waiting.
      if (used_ == sizeof(buffer_)) Flush();
      buffer_[used_++] = data[i];
    }
    return *this;
  }
  Out& Dec(long long value) {
    char digits[24];
    size_t n = 0;
    // Subtracting in unsigned arithmetic keeps the most negative value defined, where negating it
    // as signed would overflow.
    unsigned long long v =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    // Digits come out lowest first and are written backwards: 405 is stored as 5, 0, 4. Testing at
    // the end lets 0 still yield one digit.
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
  UniqueHandle owned(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));  // closing is async-signal-safe
  if (!owned.valid()) return;
  const int maps = Descriptor(owned);
  char chunk[4096];
  char line[PATH_MAX + 128];
  size_t line_used = 0;
  auto emit = [&] {
    // "start-end perms offset dev inode path": keep executable mappings of a file.
    const char* perms = std::strchr(line, ' ');
    // perms points at the space, so index 3 is the x of r-xp; testing 1 and 2 first keeps a short
    // line from being read past its terminator. The slash leaves out mappings such as [vdso].
    if (perms != nullptr && perms[1] != '\0' && perms[2] != '\0' && perms[3] == 'x' &&
        std::strchr(line, '/') != nullptr) {
      WriteAll(fd, line, line_used);
      WriteAll(fd, "\n", 1);
    }
    line_used = 0;
  };
  // line and line_used outlive each chunk, so a line split across two reads is joined before emit
  // sees it.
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
}

void WriteReport(int fd, const char* executable, const CrashInfo& crash) {
  const int signal = crash.signal;
  const auto* info = static_cast<const siginfo_t*>(crash.details);
  const void* context = crash.context;
  {
    // This scope ends before the backtrace because backtrace_symbols_fd writes straight to fd;
    // text still held in out would otherwise land after the frames.
    Out out(fd);
    out.Text("Brimvale launcher crash report\n");
    out.Text("executable: ").Text(executable).Text("\n");
    out.Text("process: ").Dec(::getpid()).Text("\nthread: ").Dec(::gettid()).Text("\n");
    if (signal == 0) {
      out.Text("reason: std::terminate");
      if (crash.reason != nullptr && crash.reason[0] != '\0') out.Text(" (").Text(crash.reason).Text(")");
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

void OnSignal(int signal, siginfo_t* info, void* context) {
  CrashInfo crash;
  crash.signal = signal;
  crash.details = info;
  crash.context = context;
  g_handler(crash);
  // The status follows the shell's convention: SIGSEGV, 11 on Linux, gives 139.
  EndProcess(128 + signal);  // a handler that returns still ends the process
}

void OnTerminate() {
  // Name the exception that escaped, if one did. Not a signal handler: this may allocate.
  g_reason[0] = '\0';
  // The type is null when std::terminate was called with no exception in flight; the reason then
  // stays empty.
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    std::strncat(g_reason, "uncaught exception ", sizeof(g_reason) - 1);
    std::strncat(g_reason, type->name(), sizeof(g_reason) - std::strlen(g_reason) - 1);
    // Rethrowing is how the message is reached; an exception not derived from std::exception keeps
    // only its type name.
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      std::strncat(g_reason, ": ", sizeof(g_reason) - std::strlen(g_reason) - 1);
      std::strncat(g_reason, e.what(), sizeof(g_reason) - std::strlen(g_reason) - 1);
    } catch (...) {
    }
  }
  CrashInfo crash;
  crash.reason = g_reason;
  g_handler(crash);
  // Reached only if the handler returns: SIGABRT then goes to OnSignal, so the handler runs again
  // with that signal.
  std::abort();
}

}  // namespace

void InstallCrashHooks(CrashHandler handler) {
  g_handler = handler;
  // backtrace() loads its unwinder on first use; do that now rather than inside a handler.
  void* frames[2];
  ::backtrace(frames, 2);

  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = kAltStackSize;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  // SA_NODEFER: a fault inside the handler re-enters it, and the handler ends the process.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  std::set_terminate(OnTerminate);
}

int WriteCrashReport(const char* path, const char* temp_path, const char* executable, const CrashInfo& info) {
  // A link placed at either name must not carry the report elsewhere: the temporary name is
  // made anew without following links, and the rename replaces whatever stands at the report.
  ::unlink(temp_path);
  int fd = ::open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  WriteReport(fd, executable, info);
  // close can report a delayed write error, so the rename waits for it and an earlier report at
  // path survives such a failure.
  int error = ::close(fd) == 0 ? 0 : errno;
  if (error == 0 && ::rename(temp_path, path) != 0) error = errno;
  if (error != 0) ::unlink(temp_path);
  return error;
}

bool DisplayNamed() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Indexes 8 and 16 are the lengths of the two prefixes, so each test looks at the first
    // character of the value.
    if ((StartsWith(*e, "DISPLAY=") && (*e)[8] != '\0') ||
        (StartsWith(*e, "WAYLAND_DISPLAY=") && (*e)[16] != '\0')) {
      return true;
    }
  }
  return false;
}

void RunAndWait(const char* executable, const char* entry, const char* const* dropped) {
  size_t n = 0;
  // getenv takes the first match, so entry wins over an inherited variable of the same name.
  g_helper_env[n++] = const_cast<char*>(entry);
  for (char** e = environ; e != nullptr && *e != nullptr && n + 1 < kMaxHelperEnv; ++e) {
    bool drop = false;
    for (const char* const* d = dropped; d != nullptr && *d != nullptr && !drop; ++d)
      drop = StartsWith(*e, *d);
    if (!drop) g_helper_env[n++] = *e;
  }
  g_helper_env[n] = nullptr;
  char* argv[] = {const_cast<char*>(executable), nullptr};
  // _Fork skips the pthread_atfork handlers, which could wait for a lock the crashed thread holds.
  // The child closes everything above standard error and exits with 127 if execve fails.
  pid_t pid = ::_Fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    ::execve(executable, argv, g_helper_env);
    ::_exit(127);
  }
  if (pid < 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void WriteStandardError(const char* text, size_t size) { WriteAll(2, text, size); }

// _exit runs no atexit handlers or static destructors and flushes no stdio buffers, all of which
// might touch broken state.
void EndProcess(int status) { ::_exit(status); }

void BlockForever() {
  // pause returns after each handled signal, hence the loop.
  for (;;) ::pause();
}

}  // namespace brimvale::platform
