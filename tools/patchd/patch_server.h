// The patch server: serves a published repository folder (main.dir, main.pack, main.packblock)
// over the patch protocol, one thread per connection, requests strictly in order on each.
//
// Thread-safety: Start, Drain, Stop and the destructor from one owning thread; Reload,
// ReopenLog, LogEvent and the accessors from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "patch/wire.h"
#include "platform/file.h"

namespace brimvale::tools {

// The commands and sizes of the wire, shared with the engine's client.
using namespace patch::wire;
// The server's names for three of them.
inline constexpr size_t kRequestSize = kRequestHeaderSize;
inline constexpr uint32_t kMaxRanges = kMaxBatchRanges;
inline constexpr uint32_t kNoReleaseFile = kReleaseNone;

// File names inside a published repository folder.
inline constexpr const char* kServedDirFile = "main.dir";
inline constexpr const char* kServedPackFile = "main.pack";
inline constexpr const char* kServedPackblockFile = "main.packblock";
inline constexpr const char* kServedReleaseFiles[] = {"main.release", "main.release.minisig"};
inline constexpr uint64_t kMaxServedReleaseFile = 64u << 20;

// One request header as it comes from the wire: three little-endian words.
struct Request {
  uint32_t command = 0, arg1 = 0, arg2 = 0;
};
Request parse_request(std::span<const uint8_t, kRequestSize> bytes);

// Bytes of the range list that follow a request header (READ_RANGES only), or -1 for a list
// longer than kMaxRanges.
long long range_list_size(const Request& request);

// What a reply is made of, checked against the served files before a byte of it is sent.
struct ReplyPiece {
  enum Kind { kDirFile, kVersion, kLoadLevel, kPack, kPackblock, kRelease } kind;
  uint64_t offset = 0,
           length = 0;  // kPack and kPackblock; kRelease: which file (kNoReleaseFile: none), its size
};
struct ReplyPlan {
  std::vector<ReplyPiece> pieces;
  uint64_t length = 0;  // bytes the reply sends in all
  bool hello = false;   // the connection greets (and takes the current version)
};
struct ServedSizes {
  uint64_t dir = 0, pack = 0, packblock = 0;
  uint64_t release[2] = {kNoReleaseFile, kNoReleaseFile};  // manifest, signature; or none
};

// Plans the reply to one request with its range list. False, with the reason the connection is
// closed, for an unknown command, a range outside its file, or a range list whose reply would
// be longer than max_reply.
[[nodiscard]] bool plan_reply(const Request& request, std::span<const uint8_t> range_list,
                              const ServedSizes& sizes, uint64_t max_reply, ReplyPlan* plan,
                              std::string* reason);

// Free text for a log line: in double quotes, with quote, backslash and control bytes escaped.
std::string quote_log_text(std::string_view text);

struct PatchServerOptions {
  std::string repo_dir;
  std::string address = "127.0.0.1";
  uint16_t port = 0;                   // 0 = any free port (read it back with port())
  std::optional<uint32_t> load_level;  // fixed load-query answer; otherwise from the connections
  std::string log_path;                // with it, one line per request as well
  unsigned idle_timeout_seconds = 120;
  unsigned max_connections = 256;
  unsigned max_per_address = 16;        // idle connections kept at once for one peer address
  unsigned greet_timeout_seconds = 10;  // a connection without a hello by then is closed
  uint64_t max_reply = 64ull << 20;     // the longest range-list reply
  std::FILE* connection_log = stderr;   // one line per connection; null = none
};

// One loaded version of the repository. Connections hold a reference (the version of their
// last hello), so a reload never pulls the files from under a reply or a session.
struct ServedRepository {
  std::vector<uint8_t> dir;  // the directory file as published
  uint32_t version = 0;
  platform::File pack, packblock;
  uint64_t pack_size = 0, packblock_size = 0;
  // The release manifest and its signature, when the folder has them.
  std::optional<std::vector<uint8_t>> release_files[2];
};

// Loads and checks a published folder (directory file checksum, stream sizes).
std::shared_ptr<const ServedRepository> load_served_repository(const std::string& dir, std::string* error);

class PatchServer {
 public:
  explicit PatchServer(PatchServerOptions options);
  ~PatchServer();
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  // Loads the repository, binds and starts accepting.
  [[nodiscard]] bool Start(std::string* error);
  // Opens the repository folder again; on failure the served version stays.
  [[nodiscard]] bool Reload(std::string* error);
  // Reopens the request log (after log rotation); on failure the old file stays open.
  [[nodiscard]] bool ReopenLog(std::string* error);
  // Stops accepting (the port is free again) and lets every connection finish the reply under
  // way; a connection waiting for its next request gets a second to send one, keep-alives
  // aside, and is closed otherwise. Stop ends what is left.
  void Drain();
  // Closes the listener and every connection, and waits for their threads.
  void Stop();
  // One time-stamped line on standard error and in the request log.
  void LogEvent(const std::string& line);

  uint16_t port() const { return port_; }
  uint32_t version() const;
  unsigned active_connections() const { return active_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  // A connection waits for a request, serves one, or was closed to make room for another.
  enum class Slot { kWaiting, kServing, kEvicted };
  struct Connection {
    int fd = -1;
    std::string peer;
    std::string address;  // the peer without its port
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<Slot> slot{Slot::kWaiting};
    std::atomic<int64_t> last_request{0};  // Clock ticks of the last request but a keep-alive
  };

  void AcceptLoop();
  void Serve(Connection* connection);
  enum class Wait { kOk, kClosed, kTimeout, kError, kNotGreeted, kDrained };
  [[nodiscard]] Wait ReceiveRequest(int fd, uint8_t* header, Clock::time_point idle_deadline,
                                    std::optional<Clock::time_point> greet_deadline,
                                    Clock::time_point last_work, bool* delivering);
  void EndListening();
  void ReapFinished(bool all);
  // Under connections_mutex_: why the connection from address cannot be let in ("" when it
  // can); makes room by closing the connection idle longest when every slot is taken.
  std::string Admit(const std::string& address, Clock::time_point now);
  static bool Idle(const Connection& connection, Clock::time_point now);
  std::shared_ptr<const ServedRepository> Current() const;
  uint32_t LoadLevel() const;
  void Log(std::FILE* stream, const std::string& line);
  void LogRequest(const std::string& line);

  PatchServerOptions options_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the accept loop
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> draining_{false};
  int drain_fd_ = -1;                    // eventfd, readable from the start of a drain
  std::atomic<int64_t> drain_start_{0};  // Clock ticks
  std::atomic<unsigned> active_{0};

  mutable std::mutex repo_mutex_;
  std::shared_ptr<const ServedRepository> repo_;

  std::mutex connections_mutex_;
  std::list<Connection> connections_;
  unsigned slots_taken_ = 0;  // connections served and not closed to make room

  std::mutex log_mutex_;
  std::FILE* request_log_ = nullptr;
};

}  // namespace brimvale::tools
