#include "patch/speed_test.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "patch/engine_state.h"
#include "patch/format.h"
#include "patch/http_release.h"
#include "patch/protocol.h"
#include "platform/beneath.h"
#include "platform/socket.h"
#include "platform/time.h"

namespace brimvale::patch {

// One test's candidates. Probes hold it alive, so a probe that outlives its test writes into
// its own old run and never into the next one.
struct SpeedTestRun {
  struct Candidate {
    std::string name;
    uint32_t port = 0;
    std::string url;  // a web server's release base instead of a patch server
    std::atomic<uint32_t> connect_ms{kUnreachable};
    std::atomic<uint32_t> load_level{kUnknownLoad};
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<Result> failure{kResultSuccess};  // a web server that answered the probe wrongly
  };
  // Only slots below count are in use; an adder fills its slot before raising count.
  uint32_t count = 0;
  Candidate candidates[kMaxHosts];
};

namespace {

using Run = SpeedTestRun;
using Candidate = SpeedTestRun::Candidate;

constexpr uint32_t kProbeStartPauseMs = 200;
constexpr uint32_t kConnectRetryPauseMs = 100;

std::mutex& RunLock() { return engine_state().process.speed_test.lock; }

// The current run; the caller holds RunLock.
std::shared_ptr<Run>& CurrentRun() {
  // Creating the run on first use keeps the pointer from being null; the reference lets
  // reset_candidates replace it.
  std::shared_ptr<Run>& run = engine_state().process.speed_test.run;
  if (!run) run = std::make_shared<Run>();
  return run;
}

std::shared_ptr<Run> GetRun() {
  std::lock_guard<std::mutex> guard(RunLock());
  return CurrentRun();
}

// Skips UTF-8 continuation bytes (10xxxxxx), so a letter stored in two bytes counts once.
size_t Utf8Length(const char* text) {
  size_t characters = 0;
  for (const char* p = text; *p; ++p)
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++characters;
  return characters;
}

// A probe's socket waits at most the probe's receive time-out for the load level.
bool PrepareProbeSocket(platform::Socket& socket) {
  return socket.SetReceiveTimeout(network_timeouts().probe_receive_ms);
}

// A web server is timed by a small request (the directory file's header); it reports no load.
void ProbeUrl(Candidate* c) {
  HttpReleaseOptions options;
  options.base_url = c->url;
  options.ca_file = http_ca_file();
  options.connect_ms = network_timeouts().probe_receive_ms;
  options.low_speed_seconds = std::max<long>(1, network_timeouts().probe_receive_ms / 1000);
  options.cancelled = [c] { return c->stop.load(); };
  HttpRelease release(options);
  long long ms = release.ProbeMs();
  if (ms >= 0 && !c->stop) {
    c->connect_ms = static_cast<uint32_t>(std::min<long long>(ms, kUnreachable - 1));
    c->load_level = 0;
  } else if (!c->stop) {
    // A server that answered, but wrongly, is named by what it did, not as missing.
    c->failure = release.failure_code();
  }
}

void Probe(std::shared_ptr<Run> run, Candidate* c) {
  if (!c->url.empty()) {
    ProbeUrl(c);
    c->done = true;
    return;
  }
  std::vector<platform::SocketAddress> addresses;
  if (resolve_host(c->name.c_str(), c->port, &addresses) != 0) {
    c->done = true;
    return;
  }
  platform::Socket s;
  bool connected = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t start = platform::TickCount();
    int error = 0;
    ConnectOutcome outcome = connect_first(addresses, 0, PrepareProbeSocket, &s, &error);
    if (outcome == ConnectOutcome::kNoSocket) break;  // the host stays unreachable
    if (outcome == ConnectOutcome::kConnected) {
      c->connect_ms = platform::TickCount() - start;
      connected = true;
      break;
    }
    if (attempt == 1 || c->stop) break;
    platform::SleepMilliseconds(kConnectRetryPauseMs);
  }
  if (connected && !c->stop && send_request(s, CMD_LOAD_QUERY, 0, 0) && !c->stop) {
    uint8_t level[kReplyWordSize];
    c->load_level =
        recvn(s, level, sizeof level) == static_cast<long long>(sizeof level) ? Load32(level) : kUnknownLoad;
  }
  s.Close();
  c->done = true;
  (void)run;
}

}  // namespace

// 80 ms at level 5 scores 160 and ranks behind 100 ms at level 4, which scores 150.
uint64_t host_score(const HostEntry& entry) {
  uint64_t t = entry.connect_ms;
  if (entry.load_level == 4) return t * 3 / 2;
  if (entry.load_level == 5) return t * 2;
  return t;
}

// Bubble sort: each pass moves the worst remaining entry to the end. Equal entries are swapped
// too, so ties have no dependable order, but the fixed number of passes still ends the sort.
void rank_hosts(HostTable* table) {
  // Signed bounds: with one host (or none) there is no pass at all.
  const int count = static_cast<int>(std::min<uint32_t>(table->count, kMaxHosts));
  HostEntry* e = table->entries;
  for (int p = 0; p <= count - 2; ++p) {
    for (int j = 0; j <= count - p - 2; ++j) {
      bool j_unreachable = e[j].connect_ms == kUnreachable;
      bool next_unreachable = e[j + 1].connect_ms == kUnreachable;
      if (j_unreachable || (!next_unreachable && host_score(e[j]) >= host_score(e[j + 1])))
        std::swap(e[j], e[j + 1]);
    }
  }
}

void reset_candidates() {
  std::lock_guard<std::mutex> guard(RunLock());
  // Probes of an earlier test keep their own run; stop them.
  for (Candidate& c : CurrentRun()->candidates) c.stop = true;
  // The old run is freed when its last probe lets go of it.
  CurrentRun() = std::make_shared<Run>();
}

int add_candidate(const char* host, uint32_t port) {
  std::lock_guard<std::mutex> guard(RunLock());
  Run& run = *CurrentRun();
  if (run.count >= kMaxHosts) return kSpeedTestFull;
  // Counted in characters, while add_url_candidate counts bytes.
  if (Utf8Length(host) > kMaxHostName) return kSpeedTestNameTooLong;
  Candidate& c = run.candidates[run.count];
  c.name = host;
  c.port = port;
  ++run.count;
  return kSpeedTestOk;
}

int add_url_candidate(const char* url) {
  std::lock_guard<std::mutex> guard(RunLock());
  Run& run = *CurrentRun();
  if (run.count >= kMaxHosts) return kSpeedTestFull;
  if (std::strlen(url) > kMaxUrlLength) return kSpeedTestNameTooLong;
  Candidate& c = run.candidates[run.count];
  c.name = url;
  c.port = 0;
  // A non-empty url is what sends Probe to ProbeUrl; name holds the same text for the result file.
  c.url = url;
  ++run.count;
  return kSpeedTestOk;
}

int start_speed_test() {
  std::shared_ptr<Run> run = GetRun();
  if (run->count == 0) return kSpeedTestNoCandidate;
  for (uint32_t i = 0; i < run->count; ++i) {
    // The pause runs on the caller's thread: 5 candidates hold it for 800 ms.
    if (i != 0) platform::SleepMilliseconds(kProbeStartPauseMs);
    Candidate* c = &run->candidates[i];
    try {
      std::thread(Probe, run, c).detach();
    } catch (const std::system_error&) {
      c->done = true;  // no thread: the host stays unreachable
    }
  }
  return kSpeedTestOk;
}

int speed_test_percent() {
  std::shared_ptr<Run> run = GetRun();
  if (run->count == 0) return 0;
  uint32_t finished = 0;
  for (uint32_t i = 0; i < run->count; ++i)
    if (run->candidates[i].done) ++finished;
  // Rounds down: 2 of 3 gives 66, and 100 appears only when all are done.
  return static_cast<int>(finished * 100 / run->count);
}

void finish_speed_test() {
  std::shared_ptr<Run> run = GetRun();
  HostTable table;
  for (Candidate& c : run->candidates) c.stop = true;
  table.count = run->count;
  for (uint32_t i = 0; i < kMaxHosts; ++i) {
    HostEntry& entry = table.entries[i];
    if (i >= run->count) {
      entry.connect_ms = kUnreachable;
      entry.load_level = kUnknownLoad;
      continue;
    }
    Candidate& c = run->candidates[i];
    entry.name = c.name;
    entry.port = c.port;
    entry.url = c.url;
    bool done = c.done;
    entry.failure = done ? c.failure.load() : kResultSuccess;
    entry.load_level = c.load_level;
    entry.connect_ms = done ? c.connect_ms.load() : kUnreachable;
  }
  table.current = 0;
  rank_hosts(&table);
  set_host_table(table);

  // Below the game directory, never through a link standing at its name.
  platform::File result = platform::OpenBeneath(kSpeedTestResultFile, platform::Access::kWrite,
                                                platform::Disposition::kCreateAlways);
  if (!result.valid()) {
    std::fprintf(stderr, "Cannot open %s, errno=%d\r\n", kSpeedTestResultFile, errno);
    return;
  }
  // The result file's line ends are a carriage return and then CR LF, as readers expect.
  std::string text = std::to_string(table.count) + "\r\r\n";
  for (uint32_t i = 0; i < table.count; ++i) {
    const HostEntry& e = table.entries[i];
    text += e.name + " " + std::to_string(static_cast<int>(e.port)) + " " +
            std::to_string(static_cast<int>(e.load_level)) + " " + std::to_string(e.connect_ms) + "\r\r\n";
  }
  if (!result.Write(text.data(), text.size()))
    std::fprintf(stderr, "Cannot write %s, errno=%d\r\n", kSpeedTestResultFile, errno);
}

}  // namespace brimvale::patch
