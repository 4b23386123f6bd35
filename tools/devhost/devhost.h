// The development web host: serves one folder over HTTP (GET and HEAD, byte ranges) so the
// launcher's transfers, the update host's files and the demo's pages can run on loopback. It can
// misbehave on request (a dropped connection, a missing length, a delay, an error status, a
// redirect) so tests can reach the transfer client's failure paths.
// Thread-safe: faults and the request log may be changed and read while it serves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace brimvale::devhost {

struct Fault {
  int64_t drop_after = -1;  // close the connection after this many body bytes (-1: never)
  int64_t drop_at = -1;     // close it when the body reaches this offset of the file: a resumed
                            // request from there on gets nothing (-1: never)
  bool once = false;        // applies to the next matching GET only, then is gone
  bool no_length = false;   // send the body without a Content-Length
  int delay_ms = 0;         // wait before answering
  int status = 0;           // answer with this status and a small page instead of the file
  std::string redirect;     // answer 302 with this location instead of the file
};

// "drop-after=N,drop-at=N,once,no-length,delay-ms=N,status=N,redirect=URL" (any subset, any order).
[[nodiscard]] bool ParseFault(std::string_view spec, Fault* fault);

class DevHost {
 public:
  explicit DevHost(std::string root);
  ~DevHost();  // stops serving
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  // Binds host:port (port 0 picks a free one) and serves on a thread of its own.
  // Returns the bound port, or -1.
  [[nodiscard]] int Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int port() const { return port_; }
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT/"

  // Faults apply to requests whose path equals `path` ("*" for every path); the query is ignored.
  void SetFault(const std::string& path, const Fault& fault);
  void ClearFaults();

  // One line per request served: "METHOD PATH RANGE" ("-" without a Range header).
  std::vector<std::string> Requests() const;
  void ClearRequests();

 private:
  void Install();
  [[nodiscard]] bool TakeFault(const std::string& path, bool head, Fault* fault);

  std::string root_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex lock_;
  std::map<std::string, Fault> faults_;
  std::vector<std::string> requests_;
};

}  // namespace brimvale::devhost
