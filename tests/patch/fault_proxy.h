// A proxy in front of the real patch server that misbehaves on purpose in ways the server
// never would: it cuts the next reply to one command after a number of bytes and closes,
// passes the replies to one command on a byte at a time, or flips one byte of the next reply
// to one command (once). Requests, keep-alives included, go through untouched.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "loopback_server.h"

namespace brimvale::testing {

class FaultProxy {
 public:
  std::atomic<int> cut_command{-1};      // the next reply to it is cut (once)
  std::atomic<uint32_t> cut_after{4};    // reply bytes passed on before the cut
  std::atomic<int> trickle_command{-1};  // replies to it go one byte per trickle_ms
  std::atomic<int> trickle_ms{0};
  std::atomic<int> flip_command{-1};  // one byte of the next reply to it is flipped (once)
  std::atomic<uint32_t> flip_at{0};   // its place, counted from the reply's first byte

  explicit FaultProxy(uint16_t upstream) : upstream_(upstream), server_([this](int fd) { Pump(fd); }) {}
  uint16_t port() const { return server_.port(); }
  int cuts() const { return cuts_; }
  int trickled_bytes() const { return trickled_; }
  int flips() const { return flips_; }

 private:
  static uint32_t Get(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  int Upstream() const {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return -1;
    }
    return up;
  }

  void Pump(int client) {
    int up = Upstream();
    if (up < 0) return;
    std::vector<uint8_t> requests;  // client bytes not parsed yet
    std::vector<uint8_t> pending;   // server bytes not passed on yet
    int reply_to = -1;              // the client waits for each reply before its next request
    bool cutting = false;
    uint32_t cut_left = 0;
    bool flipping = false;
    uint32_t flip_left = 0;  // reply bytes to pass on before the flipped one
    bool upstream_open = true;
    auto last_byte = std::chrono::steady_clock::now();
    uint8_t buffer[65536];
    for (int idle = 0; idle < 600;) {
      const bool trickling = reply_to == trickle_command && trickle_ms > 0;
      pollfd p[2] = {{client, POLLIN, 0},
                     {up, static_cast<short>(pending.empty() && upstream_open ? POLLIN : 0), 0}};
      int ready = ::poll(p, 2, pending.empty() ? 100 : std::max(1, trickle_ms.load()));
      if (ready < 0) break;
      idle = ready == 0 && pending.empty() ? idle + 1 : 0;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || !WriteFully(up, buffer, static_cast<size_t>(n))) break;
        requests.insert(requests.end(), buffer, buffer + n);
        while (requests.size() >= 12) {
          const uint32_t command = Get(requests.data());
          const size_t body = command == 3 ? size_t{Get(requests.data() + 4)} * 8 : 0;
          if (requests.size() < 12 + body) break;
          if (command != 5) reply_to = static_cast<int>(command);
          if (static_cast<int>(command) == cut_command && cuts_ == 0) {
            cutting = true;
            cut_left = cut_after;
          }
          if (static_cast<int>(command) == flip_command && flips_ == 0 && !flipping) {
            flipping = true;
            flip_left = flip_at;
          }
          requests.erase(requests.begin(), requests.begin() + static_cast<long>(12 + body));
        }
      }
      if (p[1].revents) {
        ssize_t n = ::recv(up, buffer, sizeof buffer, 0);
        if (n <= 0) {
          upstream_open = false;
          if (pending.empty()) break;
        } else {
          pending.insert(pending.end(), buffer, buffer + n);
        }
      }
      if (pending.empty()) continue;
      if (cutting) {
        const size_t n = std::min<size_t>(cut_left, pending.size());
        WriteFully(client, pending.data(), n);
        cut_left -= static_cast<uint32_t>(n);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
        if (cut_left == 0) {
          ++cuts_;
          break;
        }
      } else if (trickling) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_byte < std::chrono::milliseconds(trickle_ms.load())) continue;
        if (!WriteFully(client, pending.data(), 1)) break;
        pending.erase(pending.begin());
        ++trickled_;
        last_byte = now;
      } else {
        if (flipping) {
          if (flip_left < pending.size()) {
            pending[flip_left] ^= 0x20;
            flipping = false;
            ++flips_;
          } else {
            flip_left -= static_cast<uint32_t>(pending.size());
          }
        }
        if (!WriteFully(client, pending.data(), pending.size())) break;
        pending.clear();
      }
    }
    ::close(up);
  }

  uint16_t upstream_;
  std::atomic<int> cuts_{0};
  std::atomic<int> trickled_{0};
  std::atomic<int> flips_{0};
  LoopbackServer server_;
};

}  // namespace brimvale::testing
