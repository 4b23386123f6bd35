// TCP through Winsock. Errors are Winsock's numbers (WSAGetLastError: 10060 for a time-out,
// 10061 for a refused connection, ...), as the logs print them on this system.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32.h"
// after winsock2.h

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/socket.h"

namespace brimvale::platform {

// The socket and its interrupt; the lock orders an interrupt against a connect's start and
// against the close (see the POSIX side).
struct Socket::Shared {
  std::mutex lock;
  // INVALID_SOCKET once closed, which is how interrupters that still hold this Shared learn of it.
  SOCKET fd = INVALID_SOCKET;
  // Atomic because the waits poll it between slices without taking the lock. Nothing sets it back
  // to false.
  std::atomic<bool> interrupted{false};
  // Our own time-outs (0: none): wine does not end a blocked receive at SO_RCVTIMEO, and a
  // wait of our own also sees an interrupt that a shutdown does not end.
  std::atomic<uint32_t> receive_timeout_ms{0};
  std::atomic<uint32_t> send_timeout_ms{0};

  explicit Shared(SOCKET s) : fd(s) {}
  ~Shared() {
    if (fd != INVALID_SOCKET) ::closesocket(fd);
  }
};

namespace {

// Winsock starts once per process, before the first socket or lookup.
bool StartWinsock() {
  // A function-local static: concurrent first callers wait for the one start, and a failed start
  // is remembered rather than tried again.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool SetBlocking(SOCKET fd, bool blocking) {
  // FIONBIO takes the opposite sense: 1 turns blocking off.
  u_long non_blocking = blocking ? 0 : 1;
  return ::ioctlsocket(fd, FIONBIO, &non_blocking) == 0;
}

}  // namespace

SocketAddress::SocketAddress(const void* bytes, size_t size) {
  // A refused size leaves size_ at 0, so the address stays invalid.
  if (size == 0 || size > kMaxSize) return;
  std::memcpy(storage_, bytes, size);
  size_ = size;
}

std::string SocketAddress::ToString() const {
  if (!valid()) return "";
  char host[INET6_ADDRSTRLEN] = {};
  const auto* any = reinterpret_cast<const sockaddr*>(storage_);
  // The size check keeps a truncated address from being read as a full structure; one that fits
  // neither family gives an empty string.
  if (any->sa_family == AF_INET6 && size_ >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(storage_);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // The port is stored in network byte order: the bytes 1F 99 read as 8089.
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (any->sa_family == AF_INET && size_ >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(storage_);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  return "";
}

int ResolveTcp(std::string_view host, uint32_t port, std::vector<SocketAddress>* addresses) {
  // The lookup is itself a Winsock call and can come before any socket exists, so it starts the
  // library too.
  if (!StartWinsock()) return WSASYSNOTREADY;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Checked here because the service is passed on as decimal text; the number returned belongs to
  // the same family as GetAddrInfoW's own.
  if (port > 65535) return WSATYPE_NOT_FOUND;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::wstring name = win32::Wide(host);
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW* found = nullptr;
  int rc = ::GetAddrInfoW(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return rc;
  // A local list, so a lookup that yields no IPv4 or IPv6 address leaves the caller's list as it
  // was.
  std::vector<SocketAddress> result;
  for (ADDRINFOW* a = found; a; a = a->ai_next)
    if (a->ai_addr && (a->ai_family == AF_INET || a->ai_family == AF_INET6))
      result.emplace_back(a->ai_addr, a->ai_addrlen);
  ::FreeAddrInfoW(found);
  if (result.empty()) return WSAHOST_NOT_FOUND;
  *addresses = std::move(result);
  return 0;
}

Socket::Socket() = default;
Socket::~Socket() { Close(); }
Socket::Socket(Socket&& other) noexcept : shared_(std::move(other.shared_)), error_(other.error_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Releases the socket held so far; the self-assignment test above keeps this from closing the
    // very one being moved.
    Close();
    shared_ = std::move(other.shared_);
    error_ = other.error_;
  }
  return *this;
}

Socket Socket::Create(const SocketAddress& address) {
  Socket socket;
  if (!address.valid()) {
    socket.error_ = WSAEAFNOSUPPORT;
    return socket;
  }
  // Without a started Winsock the creation below would fail, so this case gets its own error
  // number.
  if (!StartWinsock()) {
    socket.error_ = WSASYSNOTREADY;
    return socket;
  }
  const int family = reinterpret_cast<const sockaddr*>(address.bytes())->sa_family;
  // WSA_FLAG_NO_HANDLE_INHERIT: no child gets it.
  SOCKET fd = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) {
    socket.error_ = ::WSAGetLastError();
    return socket;
  }
  socket.shared_ = std::make_shared<Shared>(fd);
  return socket;
}

bool Socket::valid() const { return shared_ && shared_->fd != INVALID_SOCKET; }

void Socket::Close() {
  if (!shared_) return;
  {
    // Excludes an interrupt between the close and the reset, when the handle number could already
    // belong to another socket.
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->fd != INVALID_SOCKET) ::closesocket(shared_->fd);
    shared_->fd = INVALID_SOCKET;
  }
  shared_.reset();
}

namespace {

// Handles SOL_SOCKET options only; INVALID_SOCKET stands for a Socket that isn't open and gives
// WSAENOTSOCK.
bool SetOption(SOCKET fd, int name, const void* value, int size, int* error) {
  if (fd == INVALID_SOCKET) {
    *error = WSAENOTSOCK;
    return false;
  }
  if (::setsockopt(fd, SOL_SOCKET, name, static_cast<const char*>(value), size) == 0) return true;
  *error = ::WSAGetLastError();
  return false;
}

}  // namespace

bool Socket::SetReceiveTimeout(uint32_t ms) {
  if (!valid()) {
    error_ = WSAENOTSOCK;
    return false;
  }
  // Only stored, with no system call: WaitReady reads it when a receive starts, so a new value
  // counts from the next receive on.
  shared_->receive_timeout_ms = ms;
  return true;
}

bool Socket::SetSendTimeout(uint32_t ms) {
  if (!valid()) {
    error_ = WSAENOTSOCK;
    return false;
  }
  // Likewise applied by WaitReady, at the start of each send.
  shared_->send_timeout_ms = ms;
  return true;
}

bool Socket::SetReceiveBuffer(uint32_t bytes) {
  int value = static_cast<int>(bytes);
  return SetOption(valid() ? shared_->fd : INVALID_SOCKET, SO_RCVBUF, &value, sizeof value, &error_);
}

bool Socket::SetSendBuffer(uint32_t bytes) {
  int value = static_cast<int>(bytes);
  return SetOption(valid() ? shared_->fd : INVALID_SOCKET, SO_SNDBUF, &value, sizeof value, &error_);
}

// Same course as on the POSIX side, but the wait is a select in slices of at most 100 ms. Each
// round checks the deadline first, then the interrupt.
SocketResult Socket::Connect(const SocketAddress& address, uint32_t timeout_ms) {
  if (!valid() || !address.valid()) {
    error_ = WSAENOTSOCK;
    return SocketResult::kError;
  }
  const SOCKET fd = shared_->fd;
  int rc, started_error;
  {
    // Held across the check and the start, so an interrupt is either seen here or finds the
    // connect already under way.
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->interrupted) {
      error_ = WSAECANCELLED;
      return SocketResult::kInterrupted;
    }
    if (!SetBlocking(fd, false)) {
      error_ = ::WSAGetLastError();
      return SocketResult::kError;
    }
    rc = ::connect(fd, static_cast<const sockaddr*>(address.bytes()), static_cast<int>(address.size()));
    started_error = ::WSAGetLastError();
  }
  // WSAEWOULDBLOCK is Winsock's way of saying that a non-blocking connect has begun; other errors
  // are final.
  if (rc != 0 && started_error != WSAEWOULDBLOCK) {
    error_ = started_error;
    return shared_->interrupted ? SocketResult::kInterrupted : SocketResult::kError;
  }
  if (rc != 0) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // In slices, so an interrupt is seen even where a shutdown does not end the wait.
      long slice = 100;
      if (timeout_ms != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          error_ = WSAETIMEDOUT;
          return SocketResult::kTimedOut;
        }
        // The last slice shrinks to what is left: a limit of 250 ms waits about 100, 100 and 50.
        // With no limit, the slices stay at 100 and repeat until the connect is decided.
        if (left < slice) slice = static_cast<long>(left);
      }
      if (shared_->interrupted) {
        error_ = WSAECANCELLED;
        return SocketResult::kInterrupted;
      }
      // Built anew in each round, because select overwrites the sets with its result.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(fd, &writable);
      // Winsock reports a failed connect in this set, not as writable. Without it a refused
      // connection would go unnoticed until the deadline.
      FD_SET(fd, &failed);
      // 100 ms becomes 0 s and 100000 us.
      timeval wait{slice / 1000, (slice % 1000) * 1000};
      int n = ::select(0, nullptr, &writable, &failed, &wait);
      if (n == SOCKET_ERROR) {
        error_ = ::WSAGetLastError();
        return SocketResult::kError;
      }
      // 0 means that the slice ran out with nothing decided, so the loop checks deadline and flag
      // again.
      if (n > 0) break;
    }
    int result = 0;
    int size = sizeof result;
    // Either set can have ended the wait; SO_ERROR separates success, 0, from the reason of a
    // failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) != 0) {
      result = ::WSAGetLastError();
    }
    // Comes before the result, which after an interrupt may only reflect the shutdown.
    if (shared_->interrupted) {
      error_ = WSAECANCELLED;
      return SocketResult::kInterrupted;
    }
    if (result != 0) {
      error_ = result;
      return SocketResult::kError;
    }
  }
  // From here on the socket blocks again; the time-outs of later transfers come from WaitReady.
  if (!SetBlocking(fd, true)) {
    error_ = ::WSAGetLastError();
    return SocketResult::kError;
  }
  return shared_->interrupted ? SocketResult::kInterrupted : SocketResult::kOk;
}

namespace {

// Winsock takes at most an int per call.
constexpr size_t kMaxPiece = 1u << 30;

// Waits until the socket can receive (or send), in slices that look for an interrupt; the
// time-out's end is kTimedOut with WSAETIMEDOUT, as the system's own time-out reads.
SocketResult WaitReady(Socket::Shared& shared, bool receiving, int* error) {
  using Clock = std::chrono::steady_clock;
  // Read once per wait, so a change made meanwhile doesn't move the deadline.
  const uint32_t timeout_ms = receiving ? shared.receive_timeout_ms : shared.send_timeout_ms;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Checked at the top of each round, so an interrupt is noticed after one slice at the latest,
    // even if it doesn't wake select.
    if (shared.interrupted) {
      *error = WSAECANCELLED;
      return SocketResult::kInterrupted;
    }
    long slice = 100;
    if (timeout_ms != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        *error = WSAETIMEDOUT;
        return SocketResult::kTimedOut;
      }
      if (left < slice) slice = static_cast<long>(left);
    }
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(shared.fd, &ready);
    // An error state also ends the wait, so that the following recv or send can report it.
    FD_SET(shared.fd, &failed);
    timeval wait{slice / 1000, (slice % 1000) * 1000};
    const int n = receiving ? ::select(0, &ready, nullptr, &failed, &wait)
                            : ::select(0, nullptr, &ready, &failed, &wait);
    if (n == SOCKET_ERROR) {
      *error = ::WSAGetLastError();
      // An interrupt's shutdown can make select itself fail, so the flag decides which result it
      // was.
      return shared.interrupted ? SocketResult::kInterrupted : SocketResult::kError;
    }
    if (n > 0) return SocketResult::kOk;  // ready, or failed: the call itself says which
  }
}

// Waits for readiness, then makes a single call and sorts its result. An interrupt is looked for
// before the wait, during it and after a call that moved nothing.
template <typename Call>
SocketResult Transfer(Socket::Shared& shared, bool receiving, size_t size, size_t* done, int* error,
                      Call call) {
  *done = 0;
  if (shared.interrupted) {
    *error = WSAECANCELLED;
    return SocketResult::kInterrupted;
  }
  // Answered before the wait, which could otherwise time out for an empty buffer, and before recv,
  // whose 0 means a closed peer.
  if (size == 0) return SocketResult::kOk;
  const SocketResult ready = WaitReady(shared, receiving, error);
  if (ready != SocketResult::kOk) return ready;
  // Larger sizes are cut to 1 GiB: of 3 GiB, one call offers 1073741824 bytes, and the caller sees
  // in *done how far it got.
  const int n = call(shared.fd, static_cast<int>(size < kMaxPiece ? size : kMaxPiece));
  if (n > 0) {
    *done = static_cast<size_t>(n);
    return SocketResult::kOk;
  }
  if (shared.interrupted) {
    *error = WSAECANCELLED;
    return SocketResult::kInterrupted;
  }
  if (n == 0) {
    if (receiving) return SocketResult::kClosed;
    *error = WSAECONNRESET;
    return SocketResult::kError;
  }
  *error = ::WSAGetLastError();
  // Both codes mean that the call couldn't proceed in time, so they join WaitReady's own time-out
  // as kTimedOut.
  return *error == WSAETIMEDOUT || *error == WSAEWOULDBLOCK ? SocketResult::kTimedOut : SocketResult::kError;
}

}  // namespace

// data must have room for size bytes; piece never exceeds size, so recv stays within it.
SocketResult Socket::Receive(void* data, size_t size, size_t* received) {
  if (!valid()) {
    *received = 0;
    error_ = WSAENOTSOCK;
    return SocketResult::kError;
  }
  return Transfer(*shared_, true, size, received, &error_,
                  [&](SOCKET fd, int piece) { return ::recv(fd, static_cast<char*>(data), piece, 0); });
}

SocketResult Socket::Send(const void* data, size_t size, size_t* sent) {
  if (!valid()) {
    *sent = 0;
    error_ = WSAENOTSOCK;
    return SocketResult::kError;
  }
  return Transfer(*shared_, false, size, sent, &error_,
                  [&](SOCKET fd, int piece) { return ::send(fd, static_cast<const char*>(data), piece, 0); });
}

// Advances by what each Send took, which also covers sizes above the limit of one call. A size of
// 0 succeeds without touching the socket.
SocketResult Socket::SendAll(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    size_t sent = 0;
    SocketResult result = Send(p, size, &sent);
    if (result != SocketResult::kOk) return result;
    p += sent;
    size -= sent;
  }
  return SocketResult::kOk;
}

// Ends only the sending direction; Receive keeps working for what the peer still sends.
bool Socket::ShutdownSend() {
  if (!valid()) {
    error_ = WSAENOTSOCK;
    return false;
  }
  if (::shutdown(shared_->fd, SD_SEND) == 0) return true;
  error_ = ::WSAGetLastError();
  return false;
}

SocketInterrupter Socket::interrupter() const { return SocketInterrupter(shared_); }

void SocketInterrupter::Interrupt() const {
  if (!shared_) return;
  // Keeps Close out until the shutdown is done, so the handle used below is still this socket's
  // own.
  std::lock_guard<std::mutex> guard(shared_->lock);
  shared_->interrupted = true;
  if (shared_->fd != INVALID_SOCKET) ::shutdown(shared_->fd, SD_BOTH);
}

// Answers for a handle whose Socket is gone, since the handle's own reference keeps the Shared
// alive.
bool SocketInterrupter::expired() const {
  if (!shared_) return true;
  std::lock_guard<std::mutex> guard(shared_->lock);
  return shared_->fd == INVALID_SOCKET;
}

// No socketpair here: two ends of a loopback connection, through a listener that goes at once.
bool CreateSocketPair(Socket* first, Socket* second) {
  // The port stays 0, which lets the system pick a free one at bind.
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SocketAddress address(&loopback, sizeof loopback);
  Socket listener = Socket::Create(address);
  Socket client = Socket::Create(address);
  if (!listener.valid() || !client.valid()) {
    first->error_ = listener.valid() ? client.error_ : listener.error_;
    return false;
  }
  // Borrowed: listener keeps ownership and closes the handle on each way out of the function.
  const SOCKET listening = listener.shared_->fd;
  int size = sizeof loopback;
  // getsockname writes the chosen port back into loopback. The connect below therefore builds a
  // new address from it, as address still holds port 0.
  if (::bind(listening, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::listen(listening, 1) != 0 ||
      ::getsockname(listening, reinterpret_cast<sockaddr*>(&loopback), &size) != 0) {
    first->error_ = ::WSAGetLastError();
    return false;
  }
  // The system completes the connection through the listen queue before accept is called, so one
  // thread can do both ends in turn. The 5000 ms bound the wait if it doesn't.
  if (client.Connect(SocketAddress(&loopback, sizeof loopback), 5000) != SocketResult::kOk) {
    first->error_ = client.error_;
    return false;
  }
  SOCKET accepted = ::accept(listening, nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    first->error_ = ::WSAGetLastError();
    return false;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  *first = std::move(client);
  *second = Socket(std::make_shared<Socket::Shared>(accepted));
  return true;
}

// The system has no per-read request for an at-once acknowledgement.
bool AcknowledgeReceivedNow(intptr_t native) {
  (void)native;
  return false;
}

}  // namespace brimvale::platform
