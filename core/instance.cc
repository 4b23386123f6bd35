#include "core/instance.h"

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <list>

#include "core/journal.h"
#include "core/patch_log.h"
#include "platform/environment.h"

namespace brimvale {
namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kShownReply[] = "ok\n";
constexpr int kReplyTimeoutMs = 2000;
constexpr int kMaxConnections = 8;

platform::NativeHandle g_instance_lock = platform::kNoHandle;

}  // namespace

namespace detail {

struct ActivationConnection {
  ActivationState* state = nullptr;
  int fd = -1;
  guint io_source = 0;
  guint timeout_source = 0;
  char request[sizeof(kShowRequest)] = {};
  size_t used = 0;
};

struct ActivationState {
  std::string path;
  std::function<void()> on_activate;
  int listen_fd = -1;
  guint listen_source = 0;
  std::list<ActivationConnection> connections;

  void Close(ActivationConnection* connection) {
    if (connection->io_source != 0) g_source_remove(connection->io_source);
    if (connection->timeout_source != 0) g_source_remove(connection->timeout_source);
    ::close(connection->fd);
    connections.remove_if([connection](const ActivationConnection& c) { return &c == connection; });
  }
};

}  // namespace detail

namespace {

using detail::ActivationConnection;
using detail::ActivationState;

gboolean OnConnectionTimeout(gpointer data) {
  auto* connection = static_cast<ActivationConnection*>(data);
  connection->timeout_source = 0;  // this source ends by returning G_SOURCE_REMOVE
  connection->state->Close(connection);
  return G_SOURCE_REMOVE;
}

gboolean OnConnectionReadable(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<ActivationConnection*>(data);
  ActivationState* state = connection->state;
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
  auto* state = static_cast<ActivationState*>(data);
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    if (!PeerIsOurUser(fd) || state->connections.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    ActivationConnection& connection = state->connections.emplace_back();
    connection.state = state;
    connection.fd = fd;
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

std::string Format(const char* format, int value) {
  char text[128];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

}  // namespace

InstanceNames MakeInstanceNames(std::string_view executable_path) {
  size_t cut = executable_path.find_last_of("\\/:");
  std::string directory(cut == std::string_view::npos ? executable_path : executable_path.substr(0, cut));
  for (char& c : directory) {
    if (c == '\\' || c == '/') c = '_';
  }
  return InstanceNames{std::string(kLaunchLockPrefix) + "_" + directory,
                       std::string(kLaunchLockEnvPrefix) + "_" + directory};
}

InstanceNames OwnInstanceNames() { return MakeInstanceNames(platform::ModulePath()); }

std::string ActivationSocketPath(std::string_view lock_name) {
  std::string directory = platform::LockDirectory();
  if (directory.empty()) return std::string();
  return directory + "brimvale-" + platform::Sha256Hex(lock_name).substr(0, 16) + ".sock";
}

int check_multiple_clients(const InstanceNames& names, platform::NamedLock* lock, int* error) {
  *error = 0;
  switch (lock->Acquire(names.lock)) {
    case platform::LockResult::kFailed:
      *error = lock->error();
      patch_log(kPatchLogError, 0, "%s:%d, CreateMutex : %s, errcode:%d\n", __func__, __LINE__,
                names.lock.c_str(), *error);
      break;
    case platform::LockResult::kAlreadyExists:
      patch_log(kPatchLogInfo, 0, "%s:%d, mutex :%s is already exist\n", __func__, __LINE__,
                names.lock.c_str());
      return kInstanceExists;
    case platform::LockResult::kCreated: {
      // Children that inherit the descriptor (the game) find it here.
      char value[16];
      std::snprintf(value, sizeof(value), "0x%x", static_cast<unsigned>(lock->handle()));
      if (!platform::SetEnvironment(names.env_var.c_str(), value)) {
        patch_log(kPatchLogError, 0, "%s:%d, SetEnvironmentVariable fail,errcode:%d\n", __func__,
                  __LINE__, errno);
      }
      patch_log(kPatchLogInfo, 0, "%s:%d, create a new mutex:%s,handle:%x\n", __func__, __LINE__,
                names.lock.c_str(), static_cast<unsigned>(lock->handle()));
      break;
    }
  }
  if (platform::IsNamedLockHeld(kDownloaderLockName)) return kInstanceDownloader;
  patch_log(1, 0, "%s:%d, OpenMutex :%s fail, errcode:%d\n", __func__, __LINE__, kDownloaderLockName,
            errno);
  return kInstanceNew;
}

ActivationServer::ActivationServer() = default;
ActivationServer::~ActivationServer() { Stop(); }

bool ActivationServer::Start(const std::string& path, std::function<void()> on_activate) {
  Stop();
  sockaddr_un address;
  if (!FillAddress(path, &address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A socket file left by an ended launcher: we hold the lock, so it is nobody's.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, kMaxConnections) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  state_ = std::make_unique<ActivationState>();
  state_->path = path;
  state_->on_activate = std::move(on_activate);
  state_->listen_fd = fd;
  state_->listen_source = g_unix_fd_add(fd, G_IO_IN, OnAccept, state_.get());
  return true;
}

void ActivationServer::Stop() {
  if (!state_) return;
  while (!state_->connections.empty()) state_->Close(&state_->connections.front());
  g_source_remove(state_->listen_source);
  ::close(state_->listen_fd);
  ::unlink(state_->path.c_str());
  state_.reset();
}

bool ActivateRunningInstance(const std::string& socket_path, bool* found) {
  if (found != nullptr) *found = false;
  sockaddr_un address;
  if (!FillAddress(socket_path, &address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{kReplyTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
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
  ::close(fd);
  return std::strcmp(reply, kShownReply) == 0;
}

void SingleInstance::Release() {
  server_.Stop();  // before the lock: the socket belongs to the lock holder
  if (lock_.held() && g_instance_lock == lock_.handle()) g_instance_lock = platform::kNoHandle;
  lock_.Release();
}

int EnsureSingleInstance(const InstanceNames& names, InstanceWindow* window, SingleInstance* instance) {
  instance->Release();
  int error = 0;
  int result = check_multiple_clients(names, &instance->lock_, &error);
  if (result == kInstanceExists) {
    LogLine("Same process already exist !");
    bool found = false;
    ActivateRunningInstance(ActivationSocketPath(names.lock), &found);
    if (found) LogLine("Active it !");
    instance->Release();
    return result;
  }
  if (!instance->lock_.held()) {
    window->ShowError(Format("CreateMutex() failed, error = %d", error));
    return result;
  }
  std::string socket_path = ActivationSocketPath(names.lock);
  if (!instance->server_.Start(socket_path, [window] { window->Activate(); })) {
    // Later launchers then find no window to show; this one runs on.
    patch_log(kPatchLogError, 0, "%s:%d, listen on %s failed, errcode:%d\n", __func__, __LINE__,
              socket_path.c_str(), errno);
  }
  g_instance_lock = instance->lock_.handle();
  return result;
}

int EnsureSingleInstance(InstanceWindow* window, SingleInstance* instance) {
  return EnsureSingleInstance(OwnInstanceNames(), window, instance);
}

platform::NativeHandle InstanceLockHandle() { return g_instance_lock; }

}  // namespace brimvale
