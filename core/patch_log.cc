#include "core/patch_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/beneath.h"
#include "platform/file.h"
#include "platform/time.h"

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
  platform::File file;
  // Atomic, so a disabled level is turned away without taking the lock.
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
platform::File OpenLog(const std::string& path, bool append, bool* replaced = nullptr) {
  const platform::Access access = append ? platform::Access::kAppend : platform::Access::kWrite;
  const platform::Disposition disposition =
      append ? platform::Disposition::kOpenAlways : platform::Disposition::kCreateAlways;
  platform::File file = platform::File::OpenNoFollow(path, access, disposition, 0644);
  if (file.valid() || errno != ELOOP || !platform::DeleteFile(path)) return file;
  if (replaced) *replaced = true;
  return platform::File::OpenNoFollow(path, access, disposition, 0644);
}

// Goes through patch_log, which takes the lock, so code holding that lock must not call it.
void LogReplacedLink(const std::string& path) {
  patch_log(kPatchLogInfo, 0, "replace link:%s\n", path.c_str());
}

// Caller holds the lock.
void RotateIfNeeded(PatchLog& log) {
  uint64_t position = 0;
  if (!log.file.Seek(0, platform::Whence::kCurrent, &position) || position < kRotateAt) return;
  log.file.Close();
  // The rename replaces the backup by itself; should it fail, the log starts anew all the same,
  // so its size stays bounded (a log has nobody to report its own failures to).
  (void)platform::DeleteFile(log.backup_path);
  (void)platform::RenameFile(log.log_path, log.backup_path);
  log.file = OpenLog(log.log_path, false);
}

}  // namespace

void create_patch_log() {
  PatchLog& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.mask = 0;
  log.recorded_code = 0;
  log.file.Close();
  log.log_path = platform::CurrentDirectory() + "launcher.log";
  log.backup_path = log.log_path + ".bk";
  bool replaced = false;
  log.file = OpenLog(log.log_path, true, &replaced);
  if (!log.file.valid()) return;
  const platform::LocalTime local = platform::GetLocalTime();
  char line[96];
  int n = std::snprintf(line, sizeof line, "%d-%d-%d %d:%d:%d start\n", local.year, local.month, local.day,
                        local.hour, local.minute, local.second);
  // A line the log cannot take is lost: the log is where failures would be reported.
  (void)log.file.Write(line, static_cast<size_t>(n));
  if (replaced) {
    static const char kReplaced[] = "replace link:launcher.log\n";
    (void)log.file.Write(kReplaced, sizeof kReplaced - 1);
  }
  log.mask = kOpenMask;
  // Every link the game directory's files replace gets its line here.
  platform::SetLinkReplacedCallback(LogReplacedLink);
}

void destroy_patch_log() {
  PatchLog& log = TheLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.file.Close();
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
  if (!log.file.valid()) return;
  RotateIfNeeded(log);
  if (!log.file.valid()) return;
  (void)log.file.Write(text, length);  // nowhere to report a failed log line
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
