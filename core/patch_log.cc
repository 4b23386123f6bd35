#include "core/patch_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/beneath.h"
#include "platform/file.h"

namespace brimvale {
namespace {

constexpr uint32_t kOpenMask = 0xE0000001u;  // levels 0, 29, 30, 31
constexpr long long kRotateAt = 1024 * 1024;
constexpr size_t kLineBuffer = 8192;

struct PatchLog {
  std::mutex lock;
  // Resolved once at creation: a later change of directory must not move the log.
  std::string log_path;
  std::string backup_path;
  int fd = -1;
  std::atomic<uint32_t> mask{0};
  std::atomic<uint32_t> recorded_code{0};
};

// Never destroyed: worker threads may still log while the process exits.
PatchLog& TheLog() {
  static PatchLog* log = new PatchLog();
  return *log;
}

// A link in the log's place would carry every line elsewhere: the link goes (never its
// target) and a real file takes its place; *replaced says so.
int OpenLog(const std::string& path, bool append, bool* replaced = nullptr) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd >= 0 || errno != ELOOP || ::unlink(path.c_str()) != 0) return fd;
  if (replaced) *replaced = true;
  return ::open(path.c_str(), flags, 0644);
}

void WriteAll(int fd, const char* data, size_t size);

void LogReplacedLink(const std::string& path) {
  patch_log(kPatchLogInfo, 0, "replace link:%s\n", path.c_str());
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Caller holds the lock.
void RotateIfNeeded(PatchLog& log) {
  off_t position = ::lseek(log.fd, 0, SEEK_CUR);
  if (position < kRotateAt) return;
  ::close(log.fd);
  log.fd = -1;
  ::unlink(log.backup_path.c_str());
  ::rename(log.log_path.c_str(), log.backup_path.c_str());
  log.fd = OpenLog(log.log_path, false);
}

}  // namespace

void create_patch_log() {
  PatchLog& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.mask = 0;
  log.recorded_code = 0;
  if (log.fd >= 0) {
    ::close(log.fd);
    log.fd = -1;
  }
  log.log_path = platform::CurrentDirectory() + "launcher.log";
  log.backup_path = log.log_path + ".bk";
  bool replaced = false;
  log.fd = OpenLog(log.log_path, true, &replaced);
  if (log.fd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char line[96];
  int n = std::snprintf(line, sizeof line, "%d-%d-%d %d:%d:%d start\n", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  WriteAll(log.fd, line, static_cast<size_t>(n));
  if (replaced) {
    static const char kReplaced[] = "replace link:launcher.log\n";
    WriteAll(log.fd, kReplaced, sizeof kReplaced - 1);
  }
  log.mask = kOpenMask;
  // Every link the game directory's files replace gets its line here.
  platform::SetLinkReplacedCallback(LogReplacedLink);
}

void destroy_patch_log() {
  PatchLog& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
  log.mask = 0;
}

void patch_log(unsigned level, unsigned code, const char* format, ...) {
  PatchLog& log = TheLog();
  char text[kLineBuffer];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (level > 31 || (log.mask.load() & (1u << level)) == 0) return;
  if (level == kPatchLogError && code != 0) log.recorded_code = code;
  if (n < 0) return;
  size_t length = std::min(static_cast<size_t>(n), sizeof text - 1);
  std::lock_guard<std::mutex> guard(log.lock);
  if (log.fd < 0) return;
  RotateIfNeeded(log);
  if (log.fd < 0) return;
  WriteAll(log.fd, text, length);
}

unsigned final_code(unsigned code) {
  uint32_t recorded = TheLog().recorded_code.load();
  return recorded != 0 ? recorded : code;
}

uint32_t patch_log_mask() { return TheLog().mask.load(); }
uint32_t patch_log_recorded_code() { return TheLog().recorded_code.load(); }

void restore_patch_log_recorded_code(uint32_t code) { TheLog().recorded_code = code; }

void reset_patch_log_for_testing() {
  destroy_patch_log();
  TheLog().recorded_code = 0;
}

}  // namespace brimvale
