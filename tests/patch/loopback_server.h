// Loopback TCP servers for the patch engine's tests: a generic one that runs a handler per
// connection, and a patch server double with counters and injectable faults, for what the
// real server cannot be made to do (cut replies, stay silent, change its version).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brimvale::testing {

// Loops because recv may return fewer bytes than asked for. A closed peer, a shut-down socket or
// an error gives false, even after part of the data has arrived; size 0 gives true without
// touching the socket.
inline bool ReadFully(int fd, void* data, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteFully(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline uint16_t UnusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so the kernel picks a free port, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One thread accepts and each connection gets its own worker, so a handler may run on several
// threads at once and must synchronise what it shares. It must also return once its socket is shut
// down, or the destructor waits forever.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the socket already listens and port_ is set, so a client may connect as soon
    // as the constructor returns.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // The acceptor is joined first, so open_ and workers_ can no longer grow. Shutting the sockets
  // down then wakes handlers blocked in recv. The workers are joined without the lock, because
  // each needs it to remove its descriptor.
  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> guard(lock_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        // Removal and close happen under one lock, so the destructor never shuts down a descriptor
        // number that has been closed and reused.
        std::lock_guard<std::mutex> g(lock_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// Answers the patch protocol from memory. Faults apply to the next replies that carry data
// (directory file, pack, packblock and range reads).
class FakePatchServer {
 public:
  std::atomic<uint32_t> version{0};
  std::atomic<uint32_t> load_level{0};
  std::vector<uint8_t> dir, pack, packblock;   // set before use
  std::atomic<int> cut_replies{0};             // send half the reply, then close
  std::atomic<int> wrong_dir_length{0};        // announce this length instead (0: the real one)
  std::atomic<uint32_t> version_after_cut{0};  // nonzero: the version a cut switches to
  std::atomic<int> hold_for_keepalives{0};     // the next reply waits for this many keep-alives

  // data_requests counts commands 0, 2 and 6; command 3 counts only in range_requests. Refused
  // requests count too.
  std::atomic<int> hellos{0}, keepalives{0}, data_requests{0}, range_requests{0};
  std::atomic<int> last_range_count{-1};

  FakePatchServer() : server_([this](int fd) { Serve(fd); }) {}
  uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }

 private:
  static uint32_t Get(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // false: the connection ends.
  bool Reply(int fd, const std::vector<uint8_t>& bytes) {
    // The exchange claims the whole hold for one reply. With 2 held, two 12-byte keep-alives must
    // arrive before any data goes out; any other command ends the connection.
    for (int held = hold_for_keepalives.exchange(0); held > 0; --held) {
      uint8_t k[12];
      if (!ReadFully(fd, k, sizeof k) || Get(k) != 5) return false;
      ++keepalives;
    }
    if (cut_replies > 0) {
      --cut_replies;
      // Switched before the half reply is sent, so a client that reconnects after the cut is
      // greeted with the new version.
      if (version_after_cut) version = version_after_cut.load();
      WriteFully(fd, bytes.data(), bytes.size() / 2);
      return false;
    }
    return WriteFully(fd, bytes.data(), bytes.size());
  }

  static bool Slice(const std::vector<uint8_t>& file, uint32_t offset, uint32_t length,
                    std::vector<uint8_t>* out) {
    // The sum is taken in 64 bits: offset 4294967295 plus length 2 would wrap to 1 in 32 bits and
    // pass the check.
    if (uint64_t{offset} + length > file.size()) return false;
    out->insert(out->end(), file.begin() + offset, file.begin() + offset + length);
    return true;
  }

  // Each request starts with three 32-bit words. Cases that continue bypass Reply and so leave the
  // faults pending; those that break send their data through it. Returning closes the connection.
  void Serve(int fd) {
    uint8_t h[12];
    while (ReadFully(fd, h, sizeof h)) {
      uint32_t command = Get(h), a = Get(h + 4), b = Get(h + 8);
      std::vector<uint8_t> reply;
      switch (command) {
        case 1: {
          ++hellos;
          uint32_t v = version;
          if (!WriteFully(fd, &v, 4)) return;
          continue;
        }
        case 5: ++keepalives; continue;
        case 7: {
          uint32_t l = load_level;
          if (!WriteFully(fd, &l, 4)) return;
          continue;
        }
        case 0: {
          ++data_requests;
          // Only the announced length changes, the bytes sent stay those of dir. Unlike a cut,
          // this setting is not used up by a reply.
          uint32_t length = wrong_dir_length ? static_cast<uint32_t>(wrong_dir_length.load())
                                             : static_cast<uint32_t>(dir.size());
          reply.resize(4);
          std::memcpy(reply.data(), &length, 4);
          reply.insert(reply.end(), dir.begin(), dir.end());
          break;
        }
        case 2:
        case 6:
          ++data_requests;
          // The length comes before the offset in the request, hence b before a here.
          if (!Slice(command == 2 ? pack : packblock, b, a, &reply)) return;
          break;
        case 3: {
          ++range_requests;
          last_range_count = static_cast<int>(a);
          // Checked before the pairs are read, which limits the allocation to 8,192 bytes.
          if (a > 1024) return;
          std::vector<uint8_t> pairs(8 * size_t{a});
          if (!ReadFully(fd, pairs.data(), pairs.size())) return;
          // Each pair is offset, then length, and the slices are joined without separators: {0,
          // 100} and {500, 50} give 150 bytes. Nothing is sent until all pairs fit, so one bad
          // pair drops the whole reply.
          for (uint32_t i = 0; i < a; ++i)
            if (!Slice(pack, Get(&pairs[8 * i]), Get(&pairs[8 * i + 4]), &reply)) return;
          break;
        }
        default: return;
      }
      if (!Reply(fd, reply)) return;
    }
  }

  // Declared last, so it is destroyed first: its workers are joined while the counters and data
  // they use still exist.
  LoopbackServer server_;
};

}  // namespace brimvale::testing
