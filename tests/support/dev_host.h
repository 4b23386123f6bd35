// The development web host for tests of either edition. On Linux it serves in the test's own
// process; the Windows tests under wine run the Linux build's brimvale-devhost as a host
// process (support/linux_process.h) and drive it through its control requests, so the same
// tests read the same way.
#pragma once

#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/linux_process.h"

namespace brimvale::testing {

// A fault is its spec here ("drop-after=N,once"; see tools/devhost/devhost.h); the host checks it.
using DevHostFault = std::string;
inline bool ParseDevHostFault(const char* spec, DevHostFault* fault) {
  *fault = spec;
  return true;
}

inline std::string DevHostBinary() { return LinuxBuildDir() + "/tools/devhost/brimvale-devhost"; }
// Empty when the host can run, else why not (the test is then skipped).
inline std::string DevHostMissing() {
  return HostExecutable(DevHostBinary()) ? std::string()
                                         : "no Linux build of brimvale-devhost at " + DevHostBinary();
}

class DevHost {
 public:
  explicit DevHost(std::string root) : root_(std::move(root)) {}
  ~DevHost() { Stop(); }
  DevHost(const DevHost&) = delete;
  DevHost& operator=(const DevHost&) = delete;

  int Start(const std::string& host = "127.0.0.1", int port = 0) {
    Stop();
    process_ = std::make_unique<LinuxProcess>(std::vector<std::string>{
        DevHostBinary(), "--root", HostPath(root_), "--host", host, "--port", std::to_string(port)});
    std::string line;
    // The bound port comes first, on a line of its own.
    if (!process_->started() || !process_->ReadLine(&line)) return -1;
    port_ = std::atoi(line.c_str());
    host_ = host;
    return port_ > 0 ? port_ : -1;
  }
  void Stop() {
    if (process_) process_->Stop();
    process_.reset();
    port_ = -1;
  }
  int port() const { return port_; }
  std::string BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_) + "/"; }

  void SetFault(const std::string& path, const DevHostFault& fault) {
    Control("/_devhost/fault?path=" + Escaped(path) + "&spec=" + Escaped(fault));
    fault_paths_.push_back(path);
  }
  void ClearFaults() {
    for (const std::string& path : fault_paths_) Control("/_devhost/fault?path=" + Escaped(path) + "&spec=");
    fault_paths_.clear();
  }
  // The host's log from the last ClearRequests on (its reset would clear the faults too).
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    const std::string text = Control("/_devhost/requests");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    if (lines.size() < cleared_) return {};
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cleared_));
    return lines;
  }
  void ClearRequests() { cleared_ += Requests().size(); }

 private:
  static std::string Escaped(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '*') {
        out += static_cast<char>(c);
      } else {
        out += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    return out;
  }

  // One GET of a control request over HTTP/1.0; the body, empty on failure.
  std::string Control(const std::string& target) const {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::inet_addr(host_.c_str());
    address.sin_port = htons(static_cast<u_short>(port_));
    std::string reply;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + host_ + "\r\n\r\n";
      ::send(s, request.data(), static_cast<int>(request.size()), 0);
      char buffer[4096];
      for (int got; (got = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(got));
    }
    ::closesocket(s);
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
  }

  std::string root_;
  std::string host_ = "127.0.0.1";
  std::unique_ptr<LinuxProcess> process_;
  int port_ = -1;
  std::vector<std::string> fault_paths_;
  size_t cleared_ = 0;
};

}  // namespace brimvale::testing

#else

#include <string>

#include "tools/devhost/devhost.h"

namespace brimvale::testing {

using devhost::DevHost;
using DevHostFault = devhost::Fault;
inline bool ParseDevHostFault(const char* spec, DevHostFault* fault) {
  return devhost::ParseFault(spec, fault);
}
inline std::string DevHostMissing() { return std::string(); }

}  // namespace brimvale::testing

#endif
