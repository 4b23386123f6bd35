// brimvale-patch --dir GAME_DIR --server HOST:PORT [--server HOST:PORT ...] [--quiet] [--json]
// Runs the speed test over the servers and one update session in GAME_DIR (where the patch
// log, the progress file and the speed-test result go). Prints every callback code, the
// progress every 500 ms and the result; exits with the result code as soon as the session
// ends. SIGINT or SIGTERM stops the session (result 38).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/patch_log.h"
#include "patch/hosts.h"
#include "patch/http_release.h"
#include "patch/names.h"
#include "patch/pipeline.h"
#include "patch/progress.h"
#include "patch/protocol.h"
#include "patch/rate_limit.h"
#include "patch/release_check.h"
#include "patch/verify.h"
#include "patch/session.h"
#include "patch/speed_test.h"
#include "platform/beneath.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/time.h"
#include "tools/common/command_line.h"

namespace {

namespace bp = brimvale::patch;

constexpr const char* kExitStatus =
    "Exit status: the session's result code: 0 success, 6 to 37 the engine's error codes (6, 7\n"
    "and 8: not enough free disk space), 38 stopped by SIGINT or SIGTERM, 39 the release's signature\n"
    "or a content hash failed (with --release-key); 2 bad arguments. --verify alone: 0 when every\n"
    "installed item is good, 1 otherwise.\n";

constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr uint32_t kSpeedTestPollMs = 1;

// Keeps report lines from the main, signal and session threads from mixing, and guards g_bar_shown
// and g_refused. It is not recursive, so a function that holds it must not call Report.
std::mutex g_print_mutex;
// Set by the signal thread and polled by main, both during the speed test and during the session.
std::atomic<bool> g_stop_signalled{false};
// This flag and the next two are settled in main before it starts its threads, so they are read
// without the lock.
bool g_terminal = false;
bool g_quiet = false;
bool g_json = false;
bool g_bar_shown = false;  // a progress bar is on the current terminal line
// Where the report goes. With --json or --quiet it is the original standard output alone, and
// the engine's own diagnostic lines go to standard error, so a script reads only our lines.
FILE* g_out = stdout;

// The caller must hold g_print_mutex. The bar is drawn without a newline, so other output has to
// end its line first or it would be appended to the bar.
void EndBarLine() {
  if (g_bar_shown) std::fputc('\n', g_out);
  g_bar_shown = false;
}

// A JSON string literal; host names come from the command line and may hold anything.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One line of the report: text for people or a JSON object; nothing when quiet.
void Report(const std::string& text, const std::string& json) {
  if (g_quiet) return;
  std::lock_guard<std::mutex> guard(g_print_mutex);
  EndBarLine();
  std::fputs((g_json ? json : text).c_str(), g_out);
  std::fputc('\n', g_out);
  // Flushed line by line so that a script reading through a pipe sees each state as it happens.
  std::fflush(g_out);
}

// A line that names why a run fails: printed even when quiet, then on standard error.
void ReportFailure(const std::string& text, const std::string& json) {
  if (!g_quiet) return Report(text, json);
  std::lock_guard<std::mutex> guard(g_print_mutex);
  std::fprintf(stderr, "brimvale-patch: %s\n", text.c_str());
}

void OnCallback(void*, int code) {
  Report("callback " + std::to_string(code) + ": " + bp::callback_text(code),
         "{\"type\":\"state\",\"code\":" + std::to_string(code) +
             ",\"text\":" + JsonString(bp::callback_text(code)) + "}");
}

// The result is printed even when quiet: in JSON, or on standard error when it is a failure.
// A file error (29 to 32) names the file or folder and why, from the session thread's record.
void ReportResult(int code, const brimvale::platform::WriteFailure& failure = {}) {
  std::string text = "result " + std::to_string(code) + ": " + bp::result_text(code);
  std::string named;
  if (code >= bp::kResultOpenFile && code <= bp::kResultMoveFile && !failure.path.empty()) {
    const char* reason = brimvale::platform::ErrorText(failure.error);
    const std::string why = reason ? reason : "error " + std::to_string(failure.error);
    text += " (" + why + ": " + failure.path + ")";
    named = ",\"file\":" + JsonString(failure.path) + ",\"reason\":" + JsonString(why);
  }
  std::lock_guard<std::mutex> guard(g_print_mutex);
  EndBarLine();
  if (g_json) {
    std::fprintf(g_out, "{\"type\":\"result\",\"code\":%d,\"text\":%s%s}\n", code,
                 JsonString(bp::result_text(code)).c_str(), named.c_str());
  } else if (!g_quiet) {
    std::fprintf(g_out, "%s\n", text.c_str());
  } else if (code != bp::kResultSuccess) {
    std::fprintf(stderr, "brimvale-patch: %s\n", text.c_str());
  }
  std::fflush(g_out);
}

// Items the engine refused for their names, each named once as a warning.
std::set<std::string> g_refused;

void OnRefusedName(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_print_mutex);
  if (!g_refused.insert(path).second) return;
  EndBarLine();
  if (g_json) {
    std::fprintf(g_out, "{\"type\":\"refused\",\"item\":%s}\n", JsonString(path).c_str());
    std::fflush(g_out);
  } else {
    std::fprintf(stderr, "brimvale-patch: warning: refused the name of %s; the item is skipped\n",
                 path.c_str());
  }
}

void ReportRefusedCount() {
  std::lock_guard<std::mutex> guard(g_print_mutex);
  if (g_refused.empty()) return;
  EndBarLine();
  if (g_json) {
    std::fprintf(g_out, "{\"type\":\"skipped\",\"count\":%zu}\n", g_refused.size());
    std::fflush(g_out);
  } else {
    std::fprintf(stderr, "brimvale-patch: warning: %zu item(s) skipped for names the publisher refuses\n",
                 g_refused.size());
  }
}

bool ParseServer(const std::string& text, std::string* host, uint32_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *host = text.substr(0, colon);
  if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  const std::string digits = text.substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) return false;
  unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint32_t>(value);
  return !host->empty();
}

std::string HumanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  // 1536 becomes "1.5 KiB". The loop stops at the last unit, so larger amounts just grow in GiB.
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// One progress report: the bytes received of the total, the rate over the last seconds and the
// time left at that rate (-1: not known yet).
struct Figure {
  uint32_t phase = 0;
  uint32_t percent = 0;
  uint64_t bytes = 0;
  uint64_t total = 0;
  double rate = 0;
  long long seconds_left = -1;
};

std::string Duration(long long seconds) {
  if (seconds < 0) return "--:--";
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
  }
  return text;
}

void ShowProgress(const Figure& f) {
  if (g_quiet) return;
  std::lock_guard<std::mutex> guard(g_print_mutex);
  if (g_json) {
    std::fprintf(
        g_out,
        "{\"type\":\"progress\",\"phase\":%u,\"percent\":%u,\"bytes\":%llu,\"total\":%llu,\"speed\":%.0f,"
        "\"seconds_left\":%lld}\n",
        f.phase, f.percent, static_cast<unsigned long long>(f.bytes),
        static_cast<unsigned long long>(f.total), f.rate, f.seconds_left);
  } else if (g_terminal) {
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(f.percent) * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(g_out, "\r[%s] %3u%%  %s of %s  %s/s  %s left   ", bar.c_str(), f.percent,
                 HumanBytes(static_cast<double>(f.bytes)).c_str(),
                 HumanBytes(static_cast<double>(f.total)).c_str(), HumanBytes(f.rate).c_str(),
                 Duration(f.seconds_left).c_str());
    g_bar_shown = true;
  } else {
    std::fprintf(g_out, "progress phase %u: %u%%, %llu of %llu bytes, %.0f bytes/s, %s left\n", f.phase,
                 f.percent, static_cast<unsigned long long>(f.bytes),
                 static_cast<unsigned long long>(f.total), f.rate, Duration(f.seconds_left).c_str());
  }
  std::fflush(g_out);
}

// The figures of a download from the engine's bytes received: the share of the total (100 only
// once the session succeeded), the rate over the last few seconds and the time left at it.
class DownloadFigures {
 public:
  Figure Poll(bool finished) {
    uint32_t received = 0;
    const uint32_t engine_percent = bp::get_progress(&received);
    const bp::ProgressSnapshot s = bp::progress_snapshot();
    Figure f;
    f.phase = s.phase;
    f.percent = engine_percent;
    const bool downloading =
        s.phase == bp::kPhaseDownloading || s.phase == bp::kPhaseLastBatch || s.phase == bp::kPhaseFinished;
    if (!downloading) return f;
    f.bytes = received;
    f.total = std::max<uint64_t>(s.total, received);
    if (f.total != 0) f.percent = static_cast<uint32_t>(f.bytes * 100 / f.total);
    if (!finished) f.percent = std::min(f.percent, 99u);
    if (finished) f.percent = 100;

    const uint32_t now = brimvale::platform::TickCount();
    samples_.push_back({now, f.bytes});
    while (samples_.size() > 2 && now - samples_[1].tick >= kRateWindowMs) samples_.pop_front();
    const Sample& first = samples_.front();
    if (now != first.tick && f.bytes >= first.bytes)
      f.rate = static_cast<double>(f.bytes - first.bytes) * 1000.0 / (now - first.tick);
    if (finished || f.bytes >= f.total) {
      f.seconds_left = 0;
    } else if (f.rate > 0) {
      f.seconds_left = static_cast<long long>(std::ceil(static_cast<double>(f.total - f.bytes) / f.rate));
    }
    return f;
  }

 private:
  static constexpr uint32_t kRateWindowMs = 5000;
  struct Sample {
    uint32_t tick;
    uint64_t bytes;
  };
  std::deque<Sample> samples_;
};

// Verifies the installation in the current directory: one line per bad or missing item, a
// summary; with repair the findings are marked to be fetched again. 0 when all is good (or,
// for a repair, marked), 1 otherwise.
int RunVerify(const std::string& release_key, bool repair) {
  bp::ReleaseManifest kept;
  bool have_kept = false;
  if (!release_key.empty()) {
    // With a key nothing but a release that verifies with it vouches for the files.
    have_kept = bp::load_kept_release(release_key, &kept);
    if (!have_kept) {
      const bool there = brimvale::platform::PathExists(bp::kReleaseFile) ||
                         brimvale::platform::PathExists(bp::kReleaseSignatureFile);
      ReportFailure(std::string("bad ") + bp::kReleaseFile + ": " +
                        (there ? "does not verify with the release key"
                               : "missing: no signed release to verify against"),
                    "{\"type\":\"bad\",\"path\":" + JsonString(bp::kReleaseFile) + ",\"what\":" +
                        JsonString(there ? "does not verify with the release key" : "missing") + "}");
      return 1;
    }
  } else {
    // Verified when it was kept; without a key it is only read.
    have_kept = bp::load_kept_release_unverified(&kept);
  }
  bp::VerifyReport report;
  uint32_t last_percent = 101;
  const int rc =
      bp::verify_installation(have_kept ? &kept : nullptr, &report, [&](uint64_t done, uint64_t total) {
        const uint32_t percent = total ? static_cast<uint32_t>(done * 100 / total) : 100;
        if (!g_terminal || percent == last_percent) return;
        last_percent = percent;
        Figure f;
        f.percent = percent;
        f.bytes = done;
        f.total = total;
        ShowProgress(f);
      });
  if (rc != 0) {
    Report("verify: nothing to verify: " + std::string(bp::result_text(rc)),
           "{\"type\":\"verify\",\"code\":" + std::to_string(rc) +
               ",\"text\":" + JsonString(bp::result_text(rc)) + "}");
    return 1;
  }
  if (have_kept && !release_key.empty() && report.manifest_of_another_version) {
    ReportFailure(std::string("bad ") + bp::kReleaseFile + ": describes another version than main.dir",
                  "{\"type\":\"bad\",\"path\":" + JsonString(bp::kReleaseFile) +
                      ",\"what\":\"describes another version than main.dir\"}");
    return 1;
  }
  for (const bp::VerifyFinding& finding : report.findings) {
    Report("bad " + finding.path + ": " + finding.what,
           "{\"type\":\"bad\",\"path\":" + JsonString(finding.path) +
               ",\"what\":" + JsonString(finding.what) + "}");
  }
  const std::string against = report.with_manifest ? "the signed release" : "the directory file's checksums";
  Report("verify: " + std::to_string(report.items) + " items, " + std::to_string(report.good) + " good, " +
             std::to_string(report.findings.size()) + " bad or missing, " + std::to_string(report.unchecked) +
             " unchecked, " + std::to_string(report.bytes) + " bytes read, against " + against,
         "{\"type\":\"verify\",\"items\":" + std::to_string(report.items) + ",\"good\":" +
             std::to_string(report.good) + ",\"bad\":" + std::to_string(report.findings.size()) +
             ",\"unchecked\":" + std::to_string(report.unchecked) +
             ",\"bytes\":" + std::to_string(report.bytes) + ",\"against\":" + JsonString(against) + "}");
  if (!repair) return report.findings.empty() ? 0 : 1;
  if (report.findings.empty()) return 0;
  const int marked = bp::mark_for_repair(report);
  if (marked != 0) {
    Report("repair: marking failed: " + std::string(bp::result_text(marked)),
           "{\"type\":\"repair\",\"code\":" + std::to_string(marked) + "}");
    return 1;
  }
  Report("repair: " + std::to_string(report.findings.size()) + " items marked to be fetched again",
         "{\"type\":\"repair\",\"marked\":" + std::to_string(report.findings.size()) + "}");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  unsigned jobs = 0;
  std::vector<std::string> server_texts, urls;
  std::string ca_file;
  bool allow_plain_http = false;
  brimvale::tools::CommandLine cl(
      "brimvale-patch", "--dir GAME_DIR (--server HOST:PORT | --url URL)... [options]",
      "Installs or updates the game in GAME_DIR from the fastest of at most 16 patch servers\n"
      "and web servers of releases.");
  cl.Text("dir", "GAME_DIR", &dir, "the game directory; created when missing (not by --verify)").Required();
  cl.List("server", "HOST:PORT", &server_texts, "a patch server; repeatable");
  cl.List("url", "URL", &urls, "a release base on a web server (http:// or https://); repeatable");
  cl.Text("ca-file", "FILE", &ca_file, "extra CA certificates (PEM) for https:// URLs");
  cl.Flag("allow-plain-http", &allow_plain_http,
          "allow http:// URLs of other hosts than loopback without a release key");
  std::string release_key;
  bool verify = false, repair = false;
  cl.Text("release-key", "KEY", &release_key,
          "the minisign public key line of the maker's releases: install only what a signed release names");
  cl.Flag("verify", &verify,
          "check every installed item and block; one line per bad or missing one; exit 0 or 1");
  cl.Flag("repair", &repair, "verify, mark what is bad or missing to be fetched again, and run a session");
  bool follow_links = false;
  cl.Flag("follow-directory-links", &follow_links,
          "follow links to folders you made below GAME_DIR (links to files never are)");
  cl.Number("jobs", "N", &jobs, 1, 1024, "decode on at most N threads (default: one per core)");
  std::string limit_rate;
  cl.Text("limit-rate", "RATE", &limit_rate,
          "fetch at most RATE KiB a second, or with a suffix k, m or g (KiB, MiB, GiB); 0 for no limit");
  cl.Flag("quiet", &g_quiet, "print no states or progress; only a failure, on standard error").Short('q');
  cl.Flag("json", &g_json, "print one JSON object per line for every state, progress and the result");
  cl.Epilog(kExitStatus);
  if (int status; !cl.Parse(argc, argv, &status)) return status;
  if (dir.empty()) return cl.Refuse("--dir needs a folder");
  bp::set_decode_threads(jobs);
  uint64_t rate = 0;
  if (!limit_rate.empty() && !bp::parse_download_rate(limit_rate.c_str(), &rate))
    return cl.Refuse("bad rate '" + limit_rate + "' (expected a number of KiB/s, or one with k, m or g)");
  bp::set_download_rate_limit(rate);

  std::vector<std::pair<std::string, uint32_t>> servers;
  for (const std::string& text : server_texts) {
    std::string host;
    uint32_t port = 0;
    if (!ParseServer(text, &host, &port)) return cl.Refuse("bad server '" + text + "' (expected HOST:PORT)");
    if (host.size() > bp::kMaxHostName)
      return cl.Refuse("host name longer than " + std::to_string(bp::kMaxHostName) + " characters: " + host);
    if (servers.size() == bp::kMaxHosts)
      return cl.Refuse("at most " + std::to_string(bp::kMaxHosts) + " servers");
    servers.emplace_back(host, port);
  }
  bp::set_release_key(release_key);
  const bool verify_only = verify && !repair;
  if (servers.empty() && urls.empty() && !verify_only)
    return cl.Refuse("give at least one --server or --url");
  if (servers.size() + urls.size() > bp::kMaxHosts)
    return cl.Refuse("at most " + std::to_string(bp::kMaxHosts) + " servers and URLs in all");
  for (const std::string& url : urls) {
    if (url.size() > bp::kMaxUrlLength || !bp::http_url_allowed(url, true, true))
      return cl.Refuse("bad URL '" + url + "' (expected http:// or https:// and a host)");
    if (!bp::http_url_allowed(url, allow_plain_http, !bp::release_key().empty()))
      return cl.Refuse(
          "plain http:// to another host than loopback protects nothing: use https://, "
          "a release key or --allow-plain-http: " +
          url);
  }
  bp::set_http_ca_file(ca_file);
  // A verify only reads: a folder that is not there has nothing installed, and stays so.
  if (verify_only && !brimvale::platform::ChangeDirectory(dir)) {
    std::fprintf(stderr, "brimvale-patch: nothing to verify in %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (!verify_only &&
      (!brimvale::platform::CreateDirectories(dir) || !brimvale::platform::ChangeDirectory(dir))) {
    std::fprintf(stderr, "brimvale-patch: cannot use %s: %s\n", dir.c_str(), std::strerror(errno));
    return bp::kResultOpenFile;
  }
  brimvale::platform::BeneathOptions links;
  links.follow_directory_links = follow_links;
  brimvale::platform::SetBeneathOptions(links);
  g_terminal = !g_json && brimvale::platform::StandardOutputIsTerminal();
  if (g_json || g_quiet) {
    if (FILE* report = brimvale::platform::DivertStandardOutput()) g_out = report;
  }
  if (verify || repair) {
    const int verified = RunVerify(release_key, repair);
    if (verify_only || verified != 0) return verified;
  }

  // The user's stop (SIGINT, SIGTERM; Ctrl+C on Windows) becomes a stop request. Before any
  // thread starts: on POSIX the threads inherit the blocked signals.
  brimvale::platform::OnStopRequest([](int number) {
    Report("stopping (signal " + std::to_string(number) + ")",
           "{\"type\":\"stopping\",\"signal\":" + std::to_string(number) + "}");
    g_stop_signalled = true;
    bp::request_session_stop();
  });

  brimvale::create_patch_log();

  bp::reset_candidates();
  for (const auto& [host, port] : servers) bp::add_candidate(host.c_str(), port);
  for (const std::string& url : urls) bp::add_url_candidate(url.c_str());
  const size_t candidates = servers.size() + urls.size();
  Report("speed test over " + std::to_string(candidates) + " server(s)",
         "{\"type\":\"speed_test\",\"servers\":" + std::to_string(candidates) + "}");
  bp::start_speed_test();
  // Probes on loopback finish within milliseconds: a coarse poll would be most of a run.
  while (bp::speed_test_percent() < 100 && !g_stop_signalled)
    brimvale::platform::SleepMilliseconds(kSpeedTestPollMs);
  bp::finish_speed_test();
  bp::HostTable table = bp::host_table();
  for (uint32_t i = 0; i < table.count; ++i) {
    const bp::HostEntry& e = table.entries[i];
    const std::string where = e.url.empty() ? e.name + ":" + std::to_string(e.port) : e.url;
    const std::string json = e.url.empty() ? "{\"type\":\"server\",\"host\":" + JsonString(e.name) +
                                                 ",\"port\":" + std::to_string(e.port)
                                           : "{\"type\":\"server\",\"url\":" + JsonString(e.url);
    if (e.connect_ms == bp::kUnreachable)
      Report("  " + where + " unreachable", json + ",\"reachable\":false}");
    else
      Report("  " + where + " load " + std::to_string(e.load_level) + ", connect " +
                 std::to_string(e.connect_ms) + " ms",
             json + ",\"reachable\":true,\"load\":" + std::to_string(e.load_level) +
                 ",\"connect_ms\":" + std::to_string(e.connect_ms) + "}");
  }

  if (g_stop_signalled) {
    ReportResult(bp::kResultStopped);
    brimvale::destroy_patch_log();
    return bp::kResultStopped;
  }

  bp::set_refused_name_callback(OnRefusedName);
  bp::SessionParams params;
  params.callback = OnCallback;
  std::atomic<int> result{-1};
  brimvale::platform::WriteFailure failure;  // the session thread's, written before done
  // The run ends the moment the session does; the progress is shown every kPoll meanwhile.
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::thread session([&] {
    result = bp::patch_thread(&params);
    failure = brimvale::platform::LastWriteFailure();
    std::lock_guard<std::mutex> guard(done_mutex);
    done = true;
    done_changed.notify_all();
  });

  DownloadFigures figures;
  Figure last;
  last.phase = 99;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(done_mutex);
      if (done_changed.wait_for(lock, kPoll, [&] { return done; })) break;
    }
    // A signal may come before the session thread could take a stop request.
    if (g_stop_signalled) bp::request_session_stop();
    const Figure f = figures.Poll(false);
    if (g_terminal || f.percent != last.percent || f.bytes != last.bytes || f.phase != last.phase)
      ShowProgress(f);
    last = f;
  }
  session.join();
  bp::write_download_progess_file();

  const int code = result;
  // The last figure polled may be from before the end; a finished session shows its 100 % and
  // every byte it received.
  if (code == bp::kResultSuccess) ShowProgress(figures.Poll(true));
  ReportRefusedCount();
  ReportResult(code, failure);
  brimvale::destroy_patch_log();
  return code;
}
