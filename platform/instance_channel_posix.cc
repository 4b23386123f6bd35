#include "platform/instance_channel.h"

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <list>

#include "platform/descriptor_posix.h"
#include "platform/handle.h"
#include "platform/named_lock.h"

namespace brimvale::platform {
namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kShownReply[] = "ok\n";
constexpr int kReplyTimeoutMs = 2000;
constexpr int kMaxConnections = 8;

struct ActivationConnection {
  ActivationListener::State* state = nullptr;
  UniqueHandle fd;
  guint io_source = 0;
  guint timeout_source = 0;
  char request[sizeof(kShowRequest)] = {};
  size_t used = 0;
};

}  // namespace

struct ActivationListener::State {
  std::string path;
  std::function<void()> on_activate;
  UniqueHandle listen_fd;
  guint listen_source = 0;
  std::list<ActivationConnection> connections;

  void Close(ActivationConnection* connection) {
    if (connection->io_source != 0) g_source_remove(connection->io_source);
    if (connection->timeout_source != 0) g_source_remove(connection->timeout_source);
    connections.remove_if([connection](const ActivationConnection& c) { return &c == connection; });
  }
};

namespace {

using State = ActivationListener::State;

gboolean OnConnectionTimeout(gpointer data) {
  auto* connection = static_cast<ActivationConnection*>(data);
  connection->timeout_source = 0;  // this source ends by returning G_SOURCE_REMOVE
  connection->state->Close(connection);
  return G_SOURCE_REMOVE;
}

gboolean OnConnectionReadable(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<ActivationConnection*>(data);
  State* state = connection->state;
  size_t room = sizeof(connection->request) - 1 - connection->used;
  ssize_t n = ::recv(fd, connection->request + connection->used, room, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) connection->used += static_cast<size_t>(n);
  bool complete = std::memchr(connection->request, '\n', connection->used) != nullptr;
  if (n > 0 && !complete && connection->used + 1 < sizeof(connection->request)) {
    return G_SOURCE_CONTINUE;
  }
  bool show = complete && std::strcmp(connection->request, kShowRequest) == 0;
  if (show) ::send(fd, kShownReply, sizeof(kShownReply) - 1, MSG_NOSIGNAL);
  connection->io_source = 0;  // this source ends by returning G_SOURCE_REMOVE
  state->Close(connection);
  // Last, with nothing of the connection left: the callback may stop the server.
  if (show && state->on_activate) {
    std::function<void()> activate = state->on_activate;
    activate();
  }
  return G_SOURCE_REMOVE;
}

bool PeerIsOurUser(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

gboolean OnAccept(gint listen_fd, GIOCondition, gpointer data) {
  auto* state = static_cast<State*>(data);
  for (;;) {
    UniqueHandle accepted(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted.valid()) break;
    const int fd = Descriptor(accepted);
    if (!PeerIsOurUser(fd) || state->connections.size() >= kMaxConnections) continue;
    ActivationConnection& connection = state->connections.emplace_back();
    connection.state = state;
    connection.fd = std::move(accepted);
    connection.io_source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                         OnConnectionReadable, &connection);
    connection.timeout_source = g_timeout_add(kReplyTimeoutMs, OnConnectionTimeout, &connection);
  }
  return G_SOURCE_CONTINUE;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

std::string ActivationAddress(std::string_view lock_name) {
  std::string directory = LockDirectory();
  if (directory.empty()) return std::string();
  return directory + "brimvale-" + Sha256Hex(lock_name).substr(0, 16) + ".sock";
}

ActivationListener::ActivationListener() = default;
ActivationListener::~ActivationListener() { Stop(); }

bool ActivationListener::Start(const std::string& path, std::function<void()> on_activate) {
  Stop();
  sockaddr_un address;
  if (!FillAddress(path, &address)) return false;
  UniqueHandle listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening.valid()) return false;
  const int fd = Descriptor(listening);
  // A socket file left by an ended launcher: we hold the lock, so it is nobody's.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, kMaxConnections) != 0) {
    return false;
  }
  state_ = std::make_unique<State>();
  state_->path = path;
  state_->on_activate = std::move(on_activate);
  state_->listen_fd = std::move(listening);
  state_->listen_source = g_unix_fd_add(fd, G_IO_IN, OnAccept, state_.get());
  return true;
}

void ActivationListener::Stop() {
  if (!state_) return;
  while (!state_->connections.empty()) state_->Close(&state_->connections.front());
  g_source_remove(state_->listen_source);
  ::unlink(state_->path.c_str());
  state_.reset();
}

bool RequestActivation(const std::string& socket_path, bool* found) {
  if (found != nullptr) *found = false;
  sockaddr_un address;
  if (!FillAddress(socket_path, &address)) return false;
  UniqueHandle connected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connected.valid()) return false;
  const int fd = Descriptor(connected);
  timeval timeout{kReplyTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return false;  // no socket, or a stale one: no launcher window to show
  }
  if (found != nullptr) *found = true;
  char reply[sizeof(kShownReply)] = {};
  size_t used = 0;
  if (::send(fd, kShowRequest, sizeof(kShowRequest) - 1, MSG_NOSIGNAL) ==
      static_cast<ssize_t>(sizeof(kShowRequest) - 1)) {
    while (used + 1 < sizeof(reply)) {
      ssize_t n = ::recv(fd, reply + used, sizeof(reply) - 1 - used, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
  }
  return std::strcmp(reply, kShownReply) == 0;
}

}  // namespace brimvale::platform
