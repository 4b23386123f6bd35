// The engine's process-wide state, in one object. The engine runs one session at a time in a
// process; what the session, the controller and the speed test share lives here and nowhere
// else in patch/, so that its lifetimes can be read in one place.
//
// Two lifetimes:
// - `session`: what every session starts from afresh. reset_session_state() puts all of it
//   back to its initial values; patch_thread calls it first.
// - `process`: what survives from one session to the next in the same process by design (the
//   configuration-file rule with its recorded checksums, the host table the speed test fills,
//   the time-outs and the free-space source tests set, the download rate limit, the speed
//   test's run, the stop machinery, a repair asked for, the pipeline's settings and buffers,
//   the release key and the release state, whose session part each session sets up itself).
//   reset_engine_state() puts this part back too: tests start from it.
//
// Thread-safety: words that other threads read are atomics; the host table, the speed test's
// run and the free-space source have their own locks; the rest belongs to the session thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patch/disk_space.h"
#include "patch/extract.h"
#include "patch/format.h"
#include "patch/hosts.h"
#include "patch/names.h"
#include "patch/pipeline.h"
#include "patch/progress.h"
#include "patch/protocol.h"
#include "patch/rate_limit.h"
#include "patch/release_manifest.h"
#include "patch/repository.h"
#include "platform/socket.h"

namespace brimvale::patch {

inline constexpr uint32_t kInitialProgressStep = 16384;

// The progress figure's words (progress.h). The user-interface thread polls them.
struct ProgressState {
  std::atomic<const PatchClient*> client{nullptr};
  std::atomic<uint32_t> phase{kPhaseIdle};
  std::atomic<uint32_t> total{0};     // T
  std::atomic<uint32_t> base{0};      // B
  std::atomic<uint32_t> estimate{0};  // E
  std::atomic<uint32_t> shown{0};     // S
  std::atomic<uint32_t> last{0};      // L
  std::atomic<uint32_t> step{kInitialProgressStep};
  std::atomic<uint32_t> upgrade_percent{0};
  std::atomic<uint32_t> speed{0};
};

// The batch of small items waiting for one CMD_READ_RANGES request (extract.h).
struct BatchEntry {
  Range range;
  uint32_t offset = 0;
};
struct Batch {
  std::vector<BatchEntry> entries;
  uint64_t bytes = 0;
};

// Keep-alives during long local work (maintenance.h).
struct KeepaliveState {
  std::atomic<bool> alive{true};  // cleared when one failed: reconnect afterwards
  std::atomic<uint32_t> items{0};
};

// The configuration-file rule and its recorded checksums (extract.h).
struct ConfigFileState {
  std::atomic<ConfigFileRule> rule{nullptr};
  std::atomic<uint32_t> custom_keys_checksum{kNone};
  std::atomic<uint32_t> game_client_checksum{kNone};
};

struct TimeoutState {
  std::atomic<uint32_t> receive_ms{NetworkTimeouts{}.receive_ms};
  std::atomic<uint32_t> send_ms{NetworkTimeouts{}.send_ms};
  std::atomic<uint32_t> probe_receive_ms{NetworkTimeouts{}.probe_receive_ms};
  std::atomic<uint32_t> low_speed_bytes_per_second{NetworkTimeouts{}.low_speed_bytes_per_second};
  std::atomic<uint32_t> low_speed_window_ms{NetworkTimeouts{}.low_speed_window_ms};
};

// Web-server releases: the extra CA file (protocol.h).
struct HttpState {
  std::mutex lock;
  std::string ca_file;
};

struct HostState {
  std::mutex lock;
  HostTable table;
};

struct SpeedTestRun;  // speed_test.cc
struct SpeedTestState {
  std::mutex lock;
  std::shared_ptr<SpeedTestRun> run;  // made on first use
};

struct FreeSpaceState {
  std::mutex lock;
  FreeSpaceSource source;  // empty: the file system of the current directory
};

// The running session and its sockets, so that a stop request can reach them (session.h).
struct StopState {
  std::atomic<bool> requested{false};
  std::mutex lock;  // guards registered and sockets
  bool registered = false;
  std::vector<platform::SocketInterrupter> sockets;
};

// The download rate limit (rate_limit.h).
struct RateLimitState {
  std::mutex lock;  // guards limiter
  RateLimiter limiter;
  std::atomic<uint64_t> bytes_per_second{0};
};

// The download pipeline's settings and its store of unit buffers (pipeline.h).
class BufferPool;  // pipeline_buffers.cc
struct PipelineState {
  std::atomic<unsigned> decode_cap{0};  // 0: one decode worker per core
  std::mutex checks_lock;
  ContentChecks checks;  // copied by each pipeline when it starts
  std::mutex buffers_lock;
  std::shared_ptr<BufferPool> buffers;  // made on first use
};

// Signed releases (release_check.h): the key survives from session to session; the release
// in force, its keeping and the pipeline's pass are set up again by every session.
struct ReleaseState {
  std::mutex mutex;  // the key, set from another thread before a session
  std::string key;

  // The release in force. A kept one is read up to its header first; its records are read
  // when a check first needs them (a session with nothing to fetch never does).
  std::unique_ptr<ReleaseManifest> active;
  std::mutex parse_mutex;
  std::atomic<bool> parse_pending{false};
  std::string unparsed;  // the kept manifest's verified text while parse_pending
  // Keeps a verified release on disk while the session goes on; joined when the session ends.
  std::jthread keeper;
  bool keep_ok = true;
  // The pipeline's pass: a mismatch in the final one ends the session.
  std::atomic<bool> final_pass{true};
  std::atomic<bool> mismatch_seen{false};
};

struct EngineState {
  struct Session {
    PatchClient installed;  // the installed repository's record; drives the progress
    ProgressState progress;
    KeepaliveState keepalive;
    Batch batch;
    std::atomic<bool> network_enabled{true};
    std::atomic<DownloadPipeline*> active_pipeline{nullptr};  // while a download walk feeds one
  } session;

  struct Process {
    ConfigFileState config_files;
    TimeoutState timeouts;
    alignas(8) uint8_t batch_buffer[kBatchBufferSize] = {};  // used under the socket lock
    HostState hosts;
    HttpState http;
    SpeedTestState speed_test;
    FreeSpaceState free_space;
    RateLimitState rate_limit;
    StopState stop;
    std::atomic<RefusedNameCallback> refused_name_callback{nullptr};  // the engine CLI's
    std::atomic<bool> repair_requested{false};  // by the launcher, for the next session (verify.h)
    PipelineState pipeline;
    ReleaseState release;
  } process;
};

// The one instance. Never destroyed: detached probe threads may still use it while the process
// exits.
EngineState& engine_state();

// The session part back to its initial values: the installed record closed, disconnected and
// emptied, and bound to the progress figure; progress idle; keep-alive on; batch empty;
// network enabled. Not while a session runs.
void reset_session_state();

// reset_session_state, and the process part as a new process has it: no configuration-file
// rule or recorded checksums, an empty host table, the protocol's time-outs, the real
// free-space source, no download rate limit, no speed-test candidates (probes still running are
// stopped), no repair asked for, a decode worker per core, no content checks, no pooled
// buffers, no release key and no release in force (a keeping still running is waited for).
// The stop machinery is left alone. Not while a session runs.
void reset_engine_state();

}  // namespace brimvale::patch
