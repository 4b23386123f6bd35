// TCP connections: host names and literals of either family resolved, a connect with a
// deadline, sends and receives with time-outs, and an interrupt that another thread triggers.
//
// Failures are return values. error() holds the system's error number of the socket's last
// failure, the number the logs print as "errcode"; a receive time-out is the system's time-out
// error (EAGAIN here, 10060 on Windows).
//
// Thread-safety: a Socket is used by one thread at a time. A SocketInterrupter may be used from
// any thread at any time, also while the socket is in a call and after it was closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

// One resolved TCP address, IPv4 or IPv6. A value: copy it freely.
class SocketAddress {
 public:
  SocketAddress() = default;
  // Takes the system's address bytes (the resolver's or an accepted peer's); at most kMaxSize.
  SocketAddress(const void* bytes, size_t size);

  bool valid() const { return size_ != 0; }
  const void* bytes() const { return storage_; }
  size_t size() const { return size_; }
  // "127.0.0.1:8089" or "[::1]:8089"; empty when not valid.
  std::string ToString() const;

  static constexpr size_t kMaxSize = 128;

 private:
  alignas(8) unsigned char storage_[kMaxSize] = {};
  size_t size_ = 0;
};

// Every TCP address of host and port, in the resolver's order (try them in turn). host is a
// name, an IPv4 literal or an IPv6 literal with or without brackets. 0 when at least one was
// found (*addresses replaced), else the resolver's error number, never 0 (*addresses untouched).
[[nodiscard]] int ResolveTcp(std::string_view host, uint32_t port, std::vector<SocketAddress>* addresses);

enum class SocketResult {
  kOk,
  kClosed,       // the peer closed its side (receives)
  kTimedOut,     // the time-out of the call ran out
  kInterrupted,  // interrupted through a SocketInterrupter
  kError,        // another failure; error() says which
};

class SocketInterrupter;

// An open TCP socket (close-on-exec). Move-only; closed by the destructor.
class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  // A new TCP socket of the address's family; invalid on failure (error() says why).
  [[nodiscard]] static Socket Create(const SocketAddress& address);

  bool valid() const;
  int error() const { return error_; }
  // Closes the socket; error() keeps its value. Safe to call twice.
  void Close();

  // Options; false on failure (error() set). 0 ms means no limit.
  [[nodiscard]] bool SetReceiveTimeout(uint32_t ms);  // each receive waits at most this long
  [[nodiscard]] bool SetSendTimeout(uint32_t ms);     // each send waits at most this long
  [[nodiscard]] bool SetReceiveBuffer(uint32_t bytes);
  [[nodiscard]] bool SetSendBuffer(uint32_t bytes);

  // Connects within timeout_ms (0: the system's own limit; kTimedOut after it). After a
  // failure the socket is good for nothing but Close.
  [[nodiscard]] SocketResult Connect(const SocketAddress& address, uint32_t timeout_ms);

  // One receive of at most size bytes; on kOk *received is at least 1 (0 when size is 0).
  [[nodiscard]] SocketResult Receive(void* data, size_t size, size_t* received);
  // One send of at most size bytes; on kOk *sent is at least 1. Never raises a signal.
  [[nodiscard]] SocketResult Send(const void* data, size_t size, size_t* sent);
  // Sends all of data, repeating partial sends; kOk only when every byte went out.
  [[nodiscard]] SocketResult SendAll(const void* data, size_t size);
  // Ends this side's sending: the peer reads the end of the stream after what was sent.
  [[nodiscard]] bool ShutdownSend();

  // A handle through which another thread interrupts this socket.
  SocketInterrupter interrupter() const;

  struct Shared;  // the descriptor with its interrupt state; the implementation's

 private:
  explicit Socket(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  friend bool CreateSocketPair(Socket* first, Socket* second);

  std::shared_ptr<Shared> shared_;
  int error_ = 0;
};

class SocketInterrupter {
 public:
  SocketInterrupter() = default;
  // The call the socket is in returns kInterrupted at once, and so does every later call
  // (connect, receive, send). Does nothing once the socket is closed.
  void Interrupt() const;
  // True once the socket is closed (or for a default handle): nothing left to interrupt.
  bool expired() const;

 private:
  friend class Socket;
  explicit SocketInterrupter(std::shared_ptr<Socket::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Socket::Shared> shared_;
};

// Two connected stream sockets of this process, each end reading what the other sends.
// false when they cannot be made (first->error() set).
[[nodiscard]] bool CreateSocketPair(Socket* first, Socket* second);

// Asks the system to acknowledge at once what the connection behind native (a descriptor a
// transfer library opened) has received, rather than after its delayed-acknowledgement timer.
// A server that holds a reply's last small segment until the previous one is acknowledged
// (its cork or Nagle's rule) would otherwise stall each reply by that timer. false when the
// system has no such request or the descriptor is not a TCP socket.
[[nodiscard]] bool AcknowledgeReceivedNow(intptr_t native);

}  // namespace brimvale::platform
