#include "bootstrap/bootstrap_worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

#include "bootstrap/server_list.h"
#include "core/signature.h"
#include "core/app_context.h"
#include "core/journal.h"
#include "core/strings.h"
#include "network/temp_file.h"
#include "network/transfer.h"
#include "platform/file.h"
#include "platform/time.h"

namespace brimvale {
namespace {

// Kept in lower case, though the comparison folds both sides, so the version file may spell the
// name in any case.
constexpr char kLauncherName[] = "brimvalelauncher.exe";

// The remote version whose updater this process refused (bad signature, unwritable
// directory); 0 = none. Later passes and later workers skip it instead of fetching it again.
std::atomic<uint32_t> rejected_version{0};

// Both update hosts down: retry, but back off so a launcher left running waits calmly.
constexpr int kFirstRetryDelayMs = 100;
constexpr int kMaxRetryDelayMs = 5000;
constexpr size_t kMaxNotesPerPass = 32;

// The range from tab to carriage return takes in line feeds too, so a version file with either
// kind of line ending splits into the same words.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Copies the verified updater into the directory under a temporary name, makes it executable
// and renames it over the old one, so the directory only ever holds a complete updater.
bool InstallUpdater(const std::string& source, const std::string& destination, int* error) {
  platform::File in =
      platform::File::Open(source, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!in.valid()) {
    *error = errno;
    return false;
  }
  std::string pattern = destination + ".";
  platform::File out = platform::File::CreateUnique(&pattern);
  if (!out.valid()) {
    *error = errno;
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  bool ok = true;
  for (;;) {
    long long got = in.Read(buffer.data(), buffer.size());
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (!out.Write(buffer.data(), static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  ok = ok && out.SetMode(0755) && out.Sync();
  ok = out.Close() && ok;
  ok = ok && platform::RenameFile(pattern, destination);
  if (!ok) {
    *error = errno;
    (void)platform::DeleteFile(pattern);  // the failure is reported; a left-over copy is harmless
    return false;
  }
  // The new file is in place and complete; a failed folder sync only leaves the rename to the
  // system's own write-back.
  (void)platform::SyncDirectoryOf(destination);
  return true;
}

}  // namespace

BootstrapSettings BootstrapSettings::FromContext(const AppContext& context) {
  BootstrapSettings settings;
  settings.remote = context.config.remote;
  settings.module_path = context.module_path;
  settings.application_directory = context.application_directory;
  settings.update_key = context.config.services.update_key;
  return settings;
}

uint32_t ParseVersion(std::string_view text) {
  uint32_t bytes[4] = {0, 0, 0, 0};
  int count = 0;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') break;
    uint32_t number = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
    bytes[count++] = number & 0xff;
    if (count == 4) break;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  if (count == 2) {
    uint32_t v = bytes[1];
    bytes[1] = v / 10;
    bytes[2] = v % 10;
  }
  return bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

bool ParseVersionFile(std::string_view text, uint32_t* version) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  if (end == start || !EqualsIgnoringAsciiCase(text.substr(start, end - start), kLauncherName)) return false;
  *version = ParseVersion(text.substr(end));
  return true;
}

// Accepts "version 1.27" with or without further words after a blank, but not "version 1.27b". On
// false, *version is left untouched.
bool ParseSignedVersion(std::string_view trusted_comment, uint32_t* version) {
  constexpr std::string_view kPrefix = "version ";
  if (trusted_comment.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = trusted_comment.substr(kPrefix.size());
  size_t end = 0;
  while (end < rest.size() && ((rest[end] >= '0' && rest[end] <= '9') || rest[end] == '.')) ++end;
  // The test for end == 0 comes first because it also covers an empty rest, where rest[0] must not
  // be read.
  if (end == 0 || rest[0] == '.' || (end < rest.size() && !IsBlank(rest[end]))) return false;
  *version = ParseVersion(rest.substr(0, end));
  return true;
}

BootstrapWorker::BootstrapWorker(TargetId controller, BootstrapSettings settings, bool auto_delete)
    : ThreadVel(auto_delete), controller_(controller), settings_(std::move(settings)) {}

void BootstrapWorker::ForgetRejectedUpdateForTesting() { rejected_version.store(0); }

uint32_t BootstrapWorker::Run(uint32_t) {
  // With no limit the passes end only when one is done: nothing left to report.
  (void)RunPasses(INT_MAX, [](int milliseconds) { platform::SleepMilliseconds(milliseconds); });
  return 0;
}

// Doubles from 100 ms for each further failure: 100, 200, 400, 800, 1600, 3200, then 6400 cut to
// 5000 from the seventh on. The loop stops once the cap is reached, so a large count cannot
// overflow the delay.
int BootstrapWorker::RetryDelay(int failed_passes) {
  int delay = kFirstRetryDelayMs;
  for (int n = 1; n < failed_passes && delay < kMaxRetryDelayMs; ++n) delay *= 2;
  return std::min(delay, kMaxRetryDelayMs);
}

bool BootstrapWorker::RunPasses(int limit, const std::function<void(int milliseconds)>& wait) {
  std::vector<std::string> previous;
  for (int failed = 0; failed < limit;) {
    hold_notes_ = failed > 0;
    pass_notes_.clear();
    if (RunOnce()) return true;
    ++failed;
    const int delay = RetryDelay(failed);
    if (hold_notes_ && pass_notes_ != previous) {
      std::string joined;
      for (const std::string& note : pass_notes_) joined += (joined.empty() ? "" : " | ") + note;
      LogLine("Update check failed differently (pass %d, next in %d ms): %s", failed, delay, joined.c_str());
    }
    previous = std::move(pass_notes_);
    if (update_host_answered_) {
      wait(delay);
    } else {
      PostProgress(-1);
      CountDownToNextTry(delay, wait);
    }
  }
  return false;
}

// No host answered: the player reads so and in how many seconds the next try is, a figure that
// counts down each second of the wait, instead of the check's text over a full bar.
void BootstrapWorker::CountDownToNextTry(int delay, const std::function<void(int milliseconds)>& wait) {
  const std::string text = LoadText(kTextUpdateHostUnreachable);
  for (int left = delay; left > 0;) {
    const int seconds = (left + 999) / 1000;
    char line[512];
    std::snprintf(line, sizeof line, text.c_str(), seconds);
    SendMessage(controller_, kStatusTextMessage, 0, reinterpret_cast<LParam>(line));
    // Until the figure shown is one second too high: whole seconds after the first step.
    const int step = left - (seconds - 1) * 1000;
    wait(step);
    left -= step;
  }
}

void BootstrapWorker::Note(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // A pass journals a handful of lines; the cap keeps a repeating worker's memory flat.
  if (pass_notes_.size() < kMaxNotesPerPass) pass_notes_.emplace_back(line);
  // Held notes stay in pass_notes_ until WriteHeldNotes or the comparison in RunPasses uses them.
  if (!hold_notes_) LogLine("%s", line);
}

// Called once a pass is sure to succeed, so that a success after failures is logged in full.
// Clearing the flag lets later notes go straight to the log.
void BootstrapWorker::WriteHeldNotes() {
  if (hold_notes_) {
    for (const std::string& note : pass_notes_) LogLine("%s", note.c_str());
  }
  hold_notes_ = false;
}

void BootstrapWorker::OnProgress(float fraction) {
  // Adding a half before floor rounds to the nearest percent: 0.126 becomes 13.1 and then 13.
  float rounded = std::floor(static_cast<float>(fraction * 100 + 0.5f));
  PostProgress(static_cast<int>(rounded));
}

void BootstrapWorker::PostProgress(int percent) {
  // Widening through intptr_t keeps the sign of the -1 that RunOnce posts at the start of a pass.
  PostMessage(controller_, kProgressMessage, static_cast<WParam>(static_cast<intptr_t>(percent)), 0);
}

void BootstrapWorker::SendStatusText(TextId id) {
  std::string text = LoadText(id);
  SendMessage(controller_, kStatusTextMessage, 0, reinterpret_cast<LParam>(text.c_str()));
}

bool BootstrapWorker::RunOnce() {
  PostProgress(-1);
  update_host_answered_ = false;

  std::unique_ptr<CurlEasy> handle;
  std::string base;
  int timeout = 0;
  uint32_t remote = 0;
  for (int host_index = 0;; ++host_index) {
    handle = std::make_unique<CurlEasy>();
    ApplyDefaults(*handle);
    base = BuildRemoteBaseUrl(*handle, settings_.remote, host_index, &timeout);
    if (base.empty()) return false;  // no second host
    if (CheckRemoteVersion(*handle, base, timeout, &remote)) break;
    handle.reset();
    if (host_index == 1) return false;
  }

  if (remote > LocalVersion()) {
    if (settings_.update_key.empty()) {
      Note("BrimvaleLauncher.exe need upgrade, but no update key is configured: update skipped");
    } else if (rejected_version.load() == remote) {
      Note("BrimvaleLauncher.exe need upgrade, but this update was refused before: update skipped");
    } else {
      Note("BrimvaleLauncher.exe need upgrade, try to download");
      UpdateResult result = DownloadUpdater(*handle, base, timeout, remote);
      if (result == UpdateResult::kRetry) return false;
      if (result == UpdateResult::kInPlace) {
        Note("ZiroredeZevivevi_zi.exe download succeeded");
        WriteHeldNotes();
        SendStatusText(kTextUpdateDownloaded);
        PostMessage(controller_, kUpdaterReadyMessage, 0, 0);
        return true;
      }
      // Refused: a retry would fetch the same file again, forever. Go on without it.
      rejected_version.store(remote);
    }
  }

  WriteHeldNotes();
  SendStatusText(kTextFetchingServers);
  auto list = std::make_unique<GameServerList>();
  if (FetchServerList(*handle, base + "update/" + "serverlist.xml", timeout, list.get())) {
    PostObject(controller_, kServerListMessage, 0, std::move(list));
  } else {
    PostMessage(controller_, kServerListFailedMessage, 0, 0);
  }
  return true;
}

bool BootstrapWorker::CheckRemoteVersion(CurlEasy& handle, const std::string& base, int timeout,
                                         uint32_t* remote) {
  SendStatusText(kTextCheckingVersion);
  std::string url = base + "update/" + "filever.txt";
  Note("Get file ver from remote: %s", url.c_str());
  std::string buffer;
  buffer.reserve(512);
  CURLcode code = FetchToBuffer(handle, url, &buffer, timeout, this);
  if (code != CURLE_OK) {
    Note("Get remote version info failed, error = %d", static_cast<int>(code));
    return false;
  }
  update_host_answered_ = true;
  if (ParseVersionFile(buffer, remote)) return true;
  Note("Invalid content in filever file");
  return false;
}

uint32_t BootstrapWorker::LocalVersion() {
  uint32_t version = 0;
  if (ReadFileVersion(settings_.module_path, &version)) return version;
  // Without a readable record, the version this program was built as is the one it runs.
  version = ParseVersion(BRIMVALE_BUILD_FILE_VERSION);
  Note("Read launcher version failed, use the built-in version %s", BRIMVALE_BUILD_FILE_VERSION);
  return version;
}

BootstrapWorker::UpdateResult BootstrapWorker::DownloadUpdater(CurlEasy& handle, const std::string& base,
                                                               int timeout, uint32_t remote) {
  PostProgress(0);
  TempFile temp;
  if (temp.empty()) {
    Note("Create temp file failed, error = %d, %s", temp.error(), temp.path().c_str());
    return UpdateResult::kRetry;
  }
  std::string url = base + "update/" + kUpdaterName;
  SendStatusText(kTextDownloadingUpdate);
  if (!DownloadToFile(handle, url, temp.path(), this)) return UpdateResult::kRetry;

  std::string signature;
  signature.reserve(512);
  CURLcode code = FetchToBuffer(handle, url + ".minisig", &signature, timeout, nullptr);
  if (code != CURLE_OK && code != CURLE_REMOTE_FILE_NOT_FOUND) {
    Note("Get updater signature failed, error = %d", static_cast<int>(code));
    return UpdateResult::kRetry;
  }
  std::string comment;
  SignatureCheck check = code == CURLE_OK
                             ? VerifyFileSignature(settings_.update_key, signature, temp.path(), &comment)
                             : SignatureCheck::kMalformed;
  if (check != SignatureCheck::kValid) {
    Note("Updater signature check failed: %s", code == CURLE_OK ? SignatureCheckText(check) : "no signature");
    return UpdateResult::kRejected;
  }
  // A correctly signed older updater replayed under a newer version file must not downgrade
  // the launcher: the signed comment names the updater's own version.
  uint32_t signed_version = 0;
  if (!ParseSignedVersion(comment, &signed_version)) {
    Note("Updater signature check failed: the trusted comment names no version");
    return UpdateResult::kRejected;
  }
  if (signed_version != remote || signed_version <= LocalVersion()) {
    Note("Updater signature check failed: signed for version 0x%08x, the version file names 0x%08x",
         signed_version, remote);
    return UpdateResult::kRejected;
  }

  std::string destination = settings_.application_directory + kUpdaterName;
  int error = 0;
  if (!InstallUpdater(temp.path(), destination, &error)) {
    Note("Copy temp file to updater failed, error: %d, %s", error, destination.c_str());
    return UpdateResult::kRejected;
  }
  return UpdateResult::kInPlace;
}

}  // namespace brimvale
