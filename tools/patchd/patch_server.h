// The patch server: serves a published repository folder (main.dir, main.pack, main.packblock)
// over the patch protocol, one thread per connection, requests strictly in order on each.
//
// Thread-safety: Start, Stop and the destructor from one owning thread; Reload and the
// accessors from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace brimvale::tools {

inline constexpr uint32_t CMD_GET_DIR = 0;
inline constexpr uint32_t CMD_HELLO = 1;
inline constexpr uint32_t CMD_READ_PACK = 2;
inline constexpr uint32_t CMD_READ_RANGES = 3;
inline constexpr uint32_t CMD_KEEPALIVE = 5;
inline constexpr uint32_t CMD_READ_PACKBLOCK = 6;
inline constexpr uint32_t CMD_LOAD_QUERY = 7;

inline constexpr uint32_t kMaxRanges = 1024;

// File names inside a published repository folder.
inline constexpr const char* kServedDirFile = "main.dir";
inline constexpr const char* kServedPackFile = "main.pack";
inline constexpr const char* kServedPackblockFile = "main.packblock";

struct PatchServerOptions {
  std::string repo_dir;
  std::string address = "127.0.0.1";
  uint16_t port = 0;                  // 0 = any free port (read it back with port())
  std::optional<uint32_t> load_level; // fixed load-query answer; otherwise from the connections
  std::string log_path;               // with it, one line per request as well
  unsigned idle_timeout_seconds = 120;
  unsigned max_connections = 256;
  std::FILE* connection_log = stderr; // one line per connection; null = none
};

// One loaded version of the repository. Connections hold a reference (the version of their
// last hello), so a reload never pulls the files from under a reply or a session.
struct ServedRepository {
  std::vector<uint8_t> dir;  // the directory file as published
  uint32_t version = 0;
  platform::File pack, packblock;
  uint64_t pack_size = 0, packblock_size = 0;
};

// Loads and checks a published folder (directory file checksum, stream sizes).
std::shared_ptr<const ServedRepository> load_served_repository(const std::string& dir,
                                                               std::string* error);

class PatchServer {
 public:
  explicit PatchServer(PatchServerOptions options);
  ~PatchServer();
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  // Loads the repository, binds and starts accepting.
  bool Start(std::string* error);
  // Opens the repository folder again; on failure the served version stays.
  bool Reload(std::string* error);
  // Closes the listener and every connection, and waits for their threads.
  void Stop();

  uint16_t port() const { return port_; }
  uint32_t version() const;
  unsigned active_connections() const { return active_.load(); }

 private:
  struct Connection {
    int fd = -1;
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Serve(Connection* connection);
  void ReapFinished(bool all);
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
  std::atomic<unsigned> active_{0};

  mutable std::mutex repo_mutex_;
  std::shared_ptr<const ServedRepository> repo_;

  std::mutex connections_mutex_;
  std::list<Connection> connections_;

  std::mutex log_mutex_;
  std::FILE* request_log_ = nullptr;
};

}  // namespace brimvale::tools
