/*
 * Runs TCP connections over POSIX sockets so that another thread can end a blocking call. A Socket
 * and the interrupters taken from it share one Shared, holding the descriptor, a lock and a flag;
 * an interrupt sets the flag and shuts the descriptor down, and the woken call reads the flag to
 * tell this from a peer that closed. ResolveTcp supplies addresses, Create opens a descriptor for
 * one, and Connect waits in non-blocking mode, then restores the blocking mode that the send and
 * receive time-outs depend on. Receive and Send both go through Transfer, which turns the system's
 * result into a SocketResult and an error number.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace brimvale::platform {

// The descriptor and its interrupt. The lock orders an interrupt against the start of a
// connect and against the close, so a shutdown never reaches a descriptor number reused by
// someone else and an interrupt just before a connect is never missed.
struct Socket::Shared {
  std::mutex lock;
  // -1 once closed. The Shared can outlive the Socket, because interrupters hold it too, and they
  // recognise a closed socket by this value.
  int fd = -1;
  // Atomic because the transferring thread reads it without the lock. Nothing resets it, so an
  // interrupt is final for the socket.
  std::atomic<bool> interrupted{false};

  explicit Shared(int descriptor) : fd(descriptor) {}
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. 0 gives a
// zero timeval, which the socket options take as no limit.
timeval Timeval(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// Reads the flags first so that the descriptor's other status flags survive the change.
bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

// A size of 0 or above kMaxSize copies nothing and leaves size_ at 0, which is what valid() tests.
SocketAddress::SocketAddress(const void* bytes, size_t size) {
  if (size == 0 || size > kMaxSize) return;
  std::memcpy(storage_, bytes, size);
  size_ = size;
}

std::string SocketAddress::ToString() const {
  if (!valid()) return "";
  char host[INET6_ADDRSTRLEN] = {};
  const auto* any = reinterpret_cast<const sockaddr*>(storage_);
  // The family alone is not enough: the size must cover the whole structure before its fields are
  // read.
  if (any->sa_family == AF_INET6 && size_ >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(storage_);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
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
  // The resolver wants the bare literal, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port > 65535) return EAI_SERVICE;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // no AI_ADDRCONFIG: a host with loopback only must still find ::1
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return rc;
  // Collected apart from *addresses, which is replaced only once there is something to return.
  std::vector<SocketAddress> result;
  for (addrinfo* a = found; a; a = a->ai_next)
    if (a->ai_addr && (a->ai_family == AF_INET || a->ai_family == AF_INET6))
      result.emplace_back(a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(found);
  if (result.empty()) return EAI_NONAME;
  *addresses = std::move(result);
  return 0;
}

Socket::Socket() = default;
Socket::~Socket() { Close(); }
// The moved-from socket loses its Shared and so becomes invalid; its error number stays with both.
Socket::Socket(Socket&& other) noexcept : shared_(std::move(other.shared_)), error_(other.error_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Whatever this socket held is closed before it takes over the other's descriptor.
    Close();
    shared_ = std::move(other.shared_);
    error_ = other.error_;
  }
  return *this;
}

Socket Socket::Create(const SocketAddress& address) {
  Socket socket;
  if (!address.valid()) {
    socket.error_ = EAFNOSUPPORT;
    return socket;
  }
  // The address bytes start with a sockaddr header, whose family decides between an IPv4 and an
  // IPv6 socket.
  const int family = reinterpret_cast<const sockaddr*>(address.bytes())->sa_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    socket.error_ = errno;
    return socket;
  }
  socket.shared_ = std::make_shared<Shared>(fd);
  return socket;
}

bool Socket::valid() const { return shared_ && shared_->fd >= 0; }

void Socket::Close() {
  if (!shared_) return;
  {
    // The close and the reset to -1 are one step under the lock, so an interrupt sees either an
    // open descriptor or none, and ~Shared doesn't close the number again.
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->fd >= 0) ::close(shared_->fd);
    shared_->fd = -1;
  }
  shared_.reset();
}

namespace {

// Callers pass -1 for an invalid socket, which turns into EBADF here without a system call.
bool SetOption(int fd, int level, int name, const void* value, socklen_t size, int* error) {
  if (fd < 0) {
    *error = EBADF;
    return false;
  }
  if (::setsockopt(fd, level, name, value, size) == 0) return true;
  *error = errno;
  return false;
}

}  // namespace

bool AcknowledgeReceivedNow(intptr_t native) {
#ifdef TCP_QUICKACK
  // Quick-ack mode lapses by itself, so the caller asks again after every read.
  const int on = 1;
  return native >= 0 &&
         ::setsockopt(static_cast<int>(native), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0;
#else
  (void)native;
  return false;
#endif
}

bool Socket::SetReceiveTimeout(uint32_t ms) {
  timeval tv = Timeval(ms);
  return SetOption(valid() ? shared_->fd : -1, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv, &error_);
}

bool Socket::SetSendTimeout(uint32_t ms) {
  timeval tv = Timeval(ms);
  return SetOption(valid() ? shared_->fd : -1, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv, &error_);
}

bool Socket::SetReceiveBuffer(uint32_t bytes) {
  int value = static_cast<int>(bytes);
  return SetOption(valid() ? shared_->fd : -1, SOL_SOCKET, SO_RCVBUF, &value, sizeof value, &error_);
}

bool Socket::SetSendBuffer(uint32_t bytes) {
  int value = static_cast<int>(bytes);
  return SetOption(valid() ? shared_->fd : -1, SOL_SOCKET, SO_SNDBUF, &value, sizeof value, &error_);
}

// Starts a non-blocking connect, polls until it is decided or the deadline passes, then asks the
// socket for the outcome. The failure returns after the switch leave the descriptor non-blocking.
SocketResult Socket::Connect(const SocketAddress& address, uint32_t timeout_ms) {
  if (!valid() || !address.valid()) {
    error_ = EBADF;
    return SocketResult::kError;
  }
  const int fd = shared_->fd;
  int rc, started_error;
  {
    // Under the lock: an interrupt either comes first and is seen here, or comes once the
    // connection is under way, where its shutdown ends the wait below.
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (shared_->interrupted) {
      error_ = ECANCELED;
      return SocketResult::kInterrupted;
    }
    if (!SetBlocking(fd, false)) {
      error_ = errno;
      return SocketResult::kError;
    }
    rc = ::connect(fd, static_cast<const sockaddr*>(address.bytes()), static_cast<socklen_t>(address.size()));
    // Saved at once, before releasing the lock or any later call can change errno. It means
    // something only when rc is not 0.
    started_error = errno;
  }
  // After EINPROGRESS, and equally after EINTR, the connection attempt goes on in the background,
  // so both lead to the wait below.
  if (rc != 0 && started_error != EINPROGRESS && started_error != EINTR) {
    error_ = started_error;
    return shared_->interrupted ? SocketResult::kInterrupted : SocketResult::kError;
  }
  if (rc != 0) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so polls cut short by signals don't extend the total wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int wait = -1;
      if (timeout_ms != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // left is cut to whole milliseconds, so a remainder under 1 ms already counts as run out.
        if (left <= 0) {
          error_ = ETIMEDOUT;
          return SocketResult::kTimedOut;
        }
        wait = static_cast<int>(left);
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait);
      if (n < 0 && errno != EINTR) {
        error_ = errno;
        return SocketResult::kError;
      }
      // A poll that ended with 0 or EINTR goes round again, and the deadline check decides.
      if (n > 0) break;
    }
    int result = 0;
    socklen_t size = sizeof result;
    // Writable only means that the attempt is over. SO_ERROR tells how: 0 for connected, else the
    // error, such as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) result = errno;
    // Looked at before result, since an interrupt's shutdown also ends the poll and can leave an
    // error of its own.
    if (shared_->interrupted) {
      error_ = ECANCELED;
      return SocketResult::kInterrupted;
    }
    if (result != 0) {
      error_ = result;
      return SocketResult::kError;
    }
  }
  if (!SetBlocking(fd, true)) {
    error_ = errno;
    return SocketResult::kError;
  }
  // An interrupt can still arrive after the check above, or when connect succeeded at once and the
  // wait was skipped.
  return shared_->interrupted ? SocketResult::kInterrupted : SocketResult::kOk;
}

namespace {

// One receive or send through call: retries a signal's interruption, and tells an interrupt's
// shutdown (which reads like the peer closing, or like a failure) from the real thing.
template <typename Call>
SocketResult Transfer(Socket::Shared& shared, bool receiving, size_t size, size_t* done, int* error,
                      Call call) {
  *done = 0;
  if (shared.interrupted) {
    *error = ECANCELED;
    return SocketResult::kInterrupted;
  }
  // Must not reach recv: its 0 for an empty buffer would read as the peer having closed.
  if (size == 0) return SocketResult::kOk;
  ssize_t n;
  do {
    n = call(shared.fd);
  } while (n < 0 && errno == EINTR && !shared.interrupted);
  // Bytes already moved are reported even if an interrupt came meanwhile; the next call reports
  // the interrupt.
  if (n > 0) {
    *done = static_cast<size_t>(n);
    return SocketResult::kOk;
  }
  if (shared.interrupted) {
    *error = ECANCELED;
    return SocketResult::kInterrupted;
  }
  if (n == 0) {
    if (receiving) return SocketResult::kClosed;
    *error = EPIPE;
    return SocketResult::kError;
  }
  *error = errno;
  // With the descriptor in blocking mode, EAGAIN means that SO_RCVTIMEO or SO_SNDTIMEO ran out.
  return errno == EAGAIN || errno == EWOULDBLOCK ? SocketResult::kTimedOut : SocketResult::kError;
}

}  // namespace

SocketResult Socket::Receive(void* data, size_t size, size_t* received) {
  if (!valid()) {
    *received = 0;
    error_ = EBADF;
    return SocketResult::kError;
  }
  return Transfer(*shared_, true, size, received, &error_, [&](int fd) { return ::recv(fd, data, size, 0); });
}

SocketResult Socket::Send(const void* data, size_t size, size_t* sent) {
  if (!valid()) {
    *sent = 0;
    error_ = EBADF;
    return SocketResult::kError;
  }
  // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE instead of raising SIGPIPE.
  return Transfer(*shared_, false, size, sent, &error_,
                  [&](int fd) { return ::send(fd, data, size, MSG_NOSIGNAL); });
}

// The send time-out applies to each Send, so the whole can take longer. After a failure, the
// caller doesn't learn how many bytes went out.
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

bool Socket::ShutdownSend() {
  if (!valid()) {
    error_ = EBADF;
    return false;
  }
  if (::shutdown(shared_->fd, SHUT_WR) == 0) return true;
  error_ = errno;
  return false;
}

SocketInterrupter Socket::interrupter() const { return SocketInterrupter(shared_); }

void SocketInterrupter::Interrupt() const {
  if (!shared_) return;
  std::lock_guard<std::mutex> guard(shared_->lock);
  // Set before the shutdown, so the call it wakes already finds the flag.
  shared_->interrupted = true;
  // Wakes a receive, a send or a connect under way; the flag answers every later call.
  if (shared_->fd >= 0) ::shutdown(shared_->fd, SHUT_RDWR);
}

bool SocketInterrupter::expired() const {
  if (!shared_) return true;
  std::lock_guard<std::mutex> guard(shared_->lock);
  return shared_->fd < 0;
}

// The ends are Unix-domain sockets, not TCP. On success, anything the two arguments held is closed
// by the move assignments.
bool CreateSocketPair(Socket* first, Socket* second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    first->error_ = errno;
    return false;
  }
  *first = Socket(std::make_shared<Socket::Shared>(fds[0]));
  *second = Socket(std::make_shared<Socket::Shared>(fds[1]));
  return true;
}

}  // namespace brimvale::platform
