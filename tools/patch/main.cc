// brimvale-patch --dir GAME_DIR --server HOST:PORT [--server HOST:PORT ...]
// Runs the speed test over the servers and one update session in GAME_DIR (where the patch
// log, the progress file and the speed-test result go). Prints every callback code, the
// progress every 500 ms and the result; exits with the result code. SIGINT or SIGTERM stops
// the session (result 38).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/patch_log.h"
#include "patch/hosts.h"
#include "patch/progress.h"
#include "patch/session.h"
#include "patch/speed_test.h"
#include "platform/file.h"
#include "platform/time.h"

namespace {

namespace bp = brimvale::patch;

constexpr const char* kUsage =
    "usage: brimvale-patch --dir GAME_DIR --server HOST:PORT [--server HOST:PORT ...]\n"
    "Installs or updates the game in GAME_DIR from the fastest of at most 16 patch servers.\n"
    "The exit status is the session's result code (0 success, 38 stopped, 2 bad arguments).\n";

constexpr int kUsageStatus = 2;
constexpr uint32_t kPollMs = 500;

std::mutex g_print_mutex;
std::atomic<bool> g_stop_signalled{false};
bool g_terminal = false;
bool g_bar_shown = false;  // a progress bar is on the current terminal line

void EndBarLine() {
  if (g_bar_shown) std::fputc('\n', stdout);
  g_bar_shown = false;
}

void OnCallback(void*, int code) {
  std::lock_guard<std::mutex> guard(g_print_mutex);
  EndBarLine();
  std::printf("callback %d: %s\n", code, bp::callback_text(code));
  std::fflush(stdout);
}

bool ParseServer(const std::string& text, std::string* host, uint32_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *host = text.substr(0, colon);
  if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  const std::string digits = text.substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
    return false;
  unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint32_t>(value);
  return !host->empty();
}

std::string HumanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

void ShowProgress(uint32_t percent, uint32_t bytes, double speed, uint32_t phase) {
  std::lock_guard<std::mutex> guard(g_print_mutex);
  if (g_terminal) {
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(percent) * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::printf("\r[%s] %3u%%  %s  %s/s   ", bar.c_str(), percent, HumanBytes(bytes).c_str(),
                HumanBytes(speed).c_str());
    g_bar_shown = true;
  } else {
    std::printf("progress phase %u: %u%%, %u bytes, %.0f bytes/s\n", phase, percent, bytes, speed);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::pair<std::string, uint32_t>> servers;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!value || (arg != "--dir" && arg != "--server")) {
      std::fprintf(stderr, "brimvale-patch: bad argument %s\n%s", arg.c_str(), kUsage);
      return kUsageStatus;
    }
    ++i;
    if (arg == "--dir") {
      dir = value;
      continue;
    }
    std::string host;
    uint32_t port = 0;
    if (!ParseServer(value, &host, &port)) {
      std::fprintf(stderr, "brimvale-patch: bad server %s (expected HOST:PORT)\n", value);
      return kUsageStatus;
    }
    if (host.size() > bp::kMaxHostName) {
      std::fprintf(stderr, "brimvale-patch: host name longer than %zu characters: %s\n",
                   bp::kMaxHostName, host.c_str());
      return kUsageStatus;
    }
    if (servers.size() == bp::kMaxHosts) {
      std::fprintf(stderr, "brimvale-patch: at most %zu servers\n", bp::kMaxHosts);
      return kUsageStatus;
    }
    servers.emplace_back(host, port);
  }
  if (dir.empty() || servers.empty()) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  if (!brimvale::platform::CreateDirectories(dir) || !brimvale::platform::ChangeDirectory(dir)) {
    std::fprintf(stderr, "brimvale-patch: cannot use %s: %s\n", dir.c_str(), std::strerror(errno));
    return bp::kResultOpenFile;
  }
  g_terminal = ::isatty(STDOUT_FILENO) == 1;

  // SIGINT and SIGTERM become a stop request; every thread started below inherits the mask.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread([stop_signals] {
    for (;;) {
      int number = 0;
      if (sigwait(&stop_signals, &number) != 0) continue;
      {
        std::lock_guard<std::mutex> guard(g_print_mutex);
        EndBarLine();
        std::printf("stopping (signal %d)\n", number);
        std::fflush(stdout);
      }
      g_stop_signalled = true;
      bp::request_session_stop();
    }
  }).detach();

  brimvale::create_patch_log();

  bp::reset_candidates();
  for (const auto& [host, port] : servers) bp::add_candidate(host.c_str(), port);
  std::printf("speed test over %zu server(s)\n", servers.size());
  std::fflush(stdout);
  bp::start_speed_test();
  while (bp::speed_test_percent() < 100 && !g_stop_signalled)
    brimvale::platform::SleepMilliseconds(100);
  bp::finish_speed_test();
  bp::HostTable table = bp::host_table();
  for (uint32_t i = 0; i < table.count; ++i) {
    const bp::HostEntry& e = table.entries[i];
    if (e.connect_ms == bp::kUnreachable)
      std::printf("  %s:%u unreachable\n", e.name.c_str(), e.port);
    else
      std::printf("  %s:%u load %u, connect %u ms\n", e.name.c_str(), e.port, e.load_level,
                  e.connect_ms);
  }
  std::fflush(stdout);

  if (g_stop_signalled) {
    std::printf("result %d: %s\n", bp::kResultStopped, bp::result_text(bp::kResultStopped));
    brimvale::destroy_patch_log();
    return bp::kResultStopped;
  }

  bp::SessionParams params;
  params.callback = OnCallback;
  std::atomic<int> result{-1};
  std::atomic<bool> done{false};
  std::thread session([&] {
    result = bp::patch_thread(&params);
    done = true;
  });

  uint32_t last_bytes = 0, last_percent = 101, last_phase = 99;
  uint32_t last_tick = brimvale::platform::TickCount();
  while (!done) {
    brimvale::platform::SleepMilliseconds(kPollMs);
    if (done) break;
    // A signal may come before the session thread could take a stop request.
    if (g_stop_signalled) bp::request_session_stop();
    uint32_t bytes = 0;
    const uint32_t percent = bp::get_progress(&bytes);
    const uint32_t phase = bp::progress_snapshot().phase;
    const uint32_t now = brimvale::platform::TickCount();
    const uint32_t elapsed = now - last_tick;
    const double speed =
        elapsed && bytes >= last_bytes ? (bytes - last_bytes) * 1000.0 / elapsed : 0.0;
    if (g_terminal || percent != last_percent || bytes != last_bytes || phase != last_phase)
      ShowProgress(percent, bytes, speed, phase);
    last_bytes = bytes;
    last_percent = percent;
    last_phase = phase;
    last_tick = now;
  }
  session.join();
  bp::write_download_progess_file();

  const int code = result;
  {
    std::lock_guard<std::mutex> guard(g_print_mutex);
    EndBarLine();
    std::printf("result %d: %s\n", code, bp::result_text(code));
    std::fflush(stdout);
  }
  brimvale::destroy_patch_log();
  return code;
}
