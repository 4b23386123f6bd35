// A loopback relay in front of a server whose replies it can slow down: a test that stops a
// download halfway needs the download to last, and how long writing the files takes depends on
// where the temporary folder is (on a memory file system it takes next to nothing).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace brimvale::testing {

class ThrottledRelay {
  struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
  };

 public:
  // Relays 127.0.0.1:port() to 127.0.0.1:target; while throttled, replies pass at about
  // bytes_per_second.
  ThrottledRelay(uint16_t target, uint32_t bytes_per_second) : target_(target), rate_(bytes_per_second) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    listen_fd_ = fd;
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~ThrottledRelay() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : pumps_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;

  uint16_t port() const { return port_; }  // 0 when it could not listen
  void set_throttled(bool on) { throttled_ = on; }

 private:
  static constexpr int kPollMs = 50;  // how soon the threads see stop_

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      pumps_.emplace_back([this, client] { Pump(client); });
    }
  }

  // Both directions of one connection until either side closes or the relay stops.
  void Pump(int client_fd) {
    Fd client(client_fd);
    Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(target_);
    if (server.fd < 0 || ::connect(server.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return;
    constexpr size_t kChunk = 4096;  // the throttled step
    char buffer[64 * 1024];
    while (!stop_) {
      pollfd p[2] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
      int ready = ::poll(p, 2, kPollMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        bool slow = i == 1 && throttled_;
        ssize_t n = ::recv(p[i].fd, buffer, slow ? kChunk : sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !SendAll(p[1 - i].fd, buffer, static_cast<size_t>(n))) return;
        if (slow)
          std::this_thread::sleep_for(
              std::chrono::microseconds(uint64_t{1000000} * static_cast<uint64_t>(n) / rate_));
      }
    }
  }

  uint16_t target_;
  uint32_t rate_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> throttled_{true};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

}  // namespace brimvale::testing
