#include "tools/patchd/patch_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "patch/format.h"

namespace brimvale::tools {
namespace {

using Clock = std::chrono::steady_clock;

// A directory file is at most a few megabytes; anything far larger is not ours.
constexpr uint64_t kMaxDirFileSize = 512ull << 20;

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm_now;
  localtime_r(&now, &tm_now);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_now);
  return text;
}

std::string PeerName(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

enum class Receive { kOk, kClosed, kTimeout, kError };

// Receives exactly size bytes before the deadline.
Receive ReceiveExact(int fd, void* data, size_t size, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Receive::kTimeout;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Receive::kError;
    }
    if (ready == 0) return Receive::kTimeout;
    ssize_t got = ::recv(fd, p, size, MSG_DONTWAIT);
    if (got == 0) return Receive::kClosed;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? Receive::kClosed : Receive::kError;
    }
    p += got;
    size -= static_cast<size_t>(got);
  }
  return Receive::kOk;
}

bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t sent = ::send(fd, p, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;  // includes the send time-out of a reader that stopped reading
    }
    p += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Sends length bytes of a file from offset; the range was checked against the file's size.
bool SendFileRange(int fd, const platform::File& file, uint64_t offset, uint64_t length) {
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    size_t chunk = length > (1u << 30) ? (1u << 30) : static_cast<size_t>(length);
    ssize_t sent = ::sendfile(fd, file.fd(), &position, chunk);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) return false;
      // No sendfile for this pair: copy through a buffer.
      uint8_t buffer[64 * 1024];
      size_t piece = chunk < sizeof buffer ? chunk : sizeof buffer;
      long long got = file.ReadAt(static_cast<uint64_t>(position), buffer, piece);
      if (got <= 0 || !SendAll(fd, buffer, static_cast<size_t>(got))) return false;
      sent = static_cast<ssize_t>(got);
      position += sent;
    }
    if (sent == 0) return false;  // the file shrank under us: the announced length cannot be kept
    length -= static_cast<uint64_t>(sent);
  }
  return true;
}

bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

std::shared_ptr<const ServedRepository> load_served_repository(const std::string& folder,
                                                               std::string* error) {
  auto repo = std::make_shared<ServedRepository>();
  // Resolve a link once, so that the three files come from one folder even when the link is
  // switched while they are being opened.
  char resolved[PATH_MAX];
  if (!::realpath(folder.c_str(), resolved)) {
    *error = folder + ": " + std::strerror(errno);
    return nullptr;
  }
  const std::string dir = resolved;
  std::string dir_path = dir + "/" + kServedDirFile;
  platform::File dir_file = platform::File::Open(dir_path, platform::Access::kRead,
                                                 platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!dir_file.valid() || !dir_file.Size(&size)) {
    *error = dir_path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (size < patch::kDirHeaderSize || size > kMaxDirFileSize) {
    *error = dir_path + ": not a directory file (size " + std::to_string(size) + ")";
    return nullptr;
  }
  repo->dir.resize(size);
  if (dir_file.ReadAt(0, repo->dir.data(), size) != static_cast<long long>(size)) {
    *error = dir_path + ": read failed";
    return nullptr;
  }
  patch::DirHeader header = patch::DirHeader::Parse(repo->dir.data());
  if (patch::dir_image_checksum(repo->dir.data(), size) != header.checksum) {
    *error = dir_path + ": checksum mismatch";
    return nullptr;
  }
  uint64_t streams = uint64_t{header.tree_stream_size} + header.block_stream_size +
                     header.level_stream_size;
  if (patch::kDirHeaderSize + streams > size || header.tree_size > patch::kTreeAreaSize) {
    *error = dir_path + ": header does not match the file";
    return nullptr;
  }
  repo->version = header.version;

  struct {
    const char* name;
    platform::File* file;
    uint64_t* size;
  } parts[] = {{kServedPackFile, &repo->pack, &repo->pack_size},
               {kServedPackblockFile, &repo->packblock, &repo->packblock_size}};
  for (auto& part : parts) {
    std::string path = dir + "/" + part.name;
    *part.file = platform::File::Open(path, platform::Access::kRead,
                                      platform::Disposition::kOpenExisting);
    if (!part.file->valid() || !part.file->Size(part.size)) {
      *error = path + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  return repo;
}

PatchServer::PatchServer(PatchServerOptions options) : options_(std::move(options)) {}

PatchServer::~PatchServer() {
  Stop();
  if (request_log_) std::fclose(request_log_);
}

bool PatchServer::Start(std::string* error) {
  repo_ = load_served_repository(options_.repo_dir, error);
  if (!repo_) return false;
  if (options_.max_connections == 0) options_.max_connections = 1;
  if (!options_.log_path.empty()) {
    request_log_ = std::fopen(options_.log_path.c_str(), "ae");
    if (!request_log_) {
      *error = options_.log_path + ": " + std::strerror(errno);
      return false;
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(options_.port);
  int rc = ::getaddrinfo(options_.address.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    *error = "address " + options_.address + ": " + ::gai_strerror(rc);
    return false;
  }
  listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  bool ok = listen_fd_ >= 0 &&
            ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(listen_fd_, 128) == 0;
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (ok) ok = ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0;
  if (!ok) {
    *error = "listen on " + options_.address + ":" + port_text + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

bool PatchServer::Reload(std::string* error) {
  auto fresh = load_served_repository(options_.repo_dir, error);
  if (!fresh) return false;
  std::lock_guard<std::mutex> lock(repo_mutex_);
  repo_ = std::move(fresh);
  return true;
}

uint32_t PatchServer::version() const { return Current()->version; }

std::shared_ptr<const ServedRepository> PatchServer::Current() const {
  std::lock_guard<std::mutex> lock(repo_mutex_);
  return repo_;
}

void PatchServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto& connection : connections_) ::shutdown(connection.fd, SHUT_RDWR);
  }
  ReapFinished(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void PatchServer::ReapFinished(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || it->done.load()) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& connection : finished) {
    if (connection.thread.joinable()) connection.thread.join();
    ::close(connection.fd);
  }
}

void PatchServer::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, 1000);
    ReapFinished(false);
    if (ready <= 0 || stopping_.load()) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: give the running connections a moment instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    std::string name = PeerName(peer);
    if (active_.load() >= options_.max_connections) {
      ::close(fd);
      Log(options_.connection_log, name + " refused: " + std::to_string(options_.max_connections) +
                                       " connections already");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval send_timeout{static_cast<time_t>(options_.idle_timeout_seconds), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    active_.fetch_add(1);
    std::lock_guard<std::mutex> lock(connections_mutex_);
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.peer = std::move(name);
    connection.thread = std::thread([this, &connection] { Serve(&connection); });
  }
}

uint32_t PatchServer::LoadLevel() const {
  if (options_.load_level) return *options_.load_level;
  // 0 when idle up to 5 at the connection limit; the speed test penalises 4 and 5.
  uint64_t level = uint64_t{active_.load()} * 5 / options_.max_connections;
  return level > 5 ? 5 : static_cast<uint32_t>(level);
}

void PatchServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  const auto idle = std::chrono::seconds(options_.idle_timeout_seconds);
  uint64_t requests = 0, total_sent = 0;
  std::string reason;
  std::vector<uint8_t> pairs;
  // A launcher learns the version from its hello and then reads that version's locations on
  // the same connection: the connection keeps the version of its last hello, so a reload in
  // the middle of a session never mixes two versions' files.
  std::shared_ptr<const ServedRepository> repo = Current();

  while (reason.empty()) {
    uint8_t header[12];
    Receive got = ReceiveExact(fd, header, sizeof header, Clock::now() + idle);
    if (got != Receive::kOk) {
      reason = got == Receive::kTimeout ? "idle time-out" : got == Receive::kClosed ? "peer closed"
                                                                                     : "receive error";
      break;
    }
    const uint32_t command = patch::Load32(header);
    const uint32_t arg1 = patch::Load32(header + 4);
    const uint32_t arg2 = patch::Load32(header + 8);
    uint64_t sent = 0;
    bool ok = true;
    char detail[96] = "";

    switch (command) {
      case CMD_GET_DIR: {
        uint8_t length[4];
        patch::Store32(length, static_cast<uint32_t>(repo->dir.size()));
        ok = SendAll(fd, length, 4) && SendAll(fd, repo->dir.data(), repo->dir.size());
        sent = 4 + repo->dir.size();
        break;
      }
      case CMD_HELLO: {
        repo = Current();
        uint8_t version[4];
        patch::Store32(version, repo->version);
        ok = SendAll(fd, version, 4);
        sent = 4;
        break;
      }
      case CMD_KEEPALIVE:
        break;
      case CMD_LOAD_QUERY: {
        uint8_t level[4];
        patch::Store32(level, LoadLevel());
        ok = SendAll(fd, level, 4);
        sent = 4;
        break;
      }
      case CMD_READ_PACK:
      case CMD_READ_PACKBLOCK: {
        const bool block = command == CMD_READ_PACKBLOCK;
        const platform::File& file = block ? repo->packblock : repo->pack;
        const uint64_t size = block ? repo->packblock_size : repo->pack_size;
        if (!RangeInside(arg2, arg1, size)) {
          std::snprintf(detail, sizeof detail, "range %u+%u outside the %s", arg2, arg1,
                        block ? "packblock" : "pack");
          reason = detail;
          break;
        }
        ok = SendFileRange(fd, file, arg2, arg1);
        sent = arg1;
        break;
      }
      case CMD_READ_RANGES: {
        if (arg1 > kMaxRanges) {
          reason = "too many ranges (" + std::to_string(arg1) + ")";
          break;
        }
        pairs.resize(size_t{arg1} * 8);
        got = ReceiveExact(fd, pairs.data(), pairs.size(), Clock::now() + idle);
        if (got != Receive::kOk) {
          reason = "incomplete range list";
          break;
        }
        // Check every range before the first byte goes out: a reply is all or nothing.
        for (uint32_t i = 0; i < arg1 && reason.empty(); ++i) {
          const uint32_t offset = patch::Load32(&pairs[i * 8]);
          const uint32_t length = patch::Load32(&pairs[i * 8 + 4]);
          if (!RangeInside(offset, length, repo->pack_size)) {
            std::snprintf(detail, sizeof detail, "range %u+%u outside the pack", offset, length);
            reason = detail;
          }
          sent += length;
        }
        if (!reason.empty()) break;
        for (uint32_t i = 0; i < arg1 && ok; ++i) {
          ok = SendFileRange(fd, repo->pack, patch::Load32(&pairs[i * 8]),
                             patch::Load32(&pairs[i * 8 + 4]));
        }
        break;
      }
      default:
        reason = "unknown command " + std::to_string(command);
        break;
    }
    if (!reason.empty()) break;
    if (!ok) {
      reason = "send failed";
      break;
    }
    ++requests;
    total_sent += sent;
    if (request_log_) {
      char line[160];
      std::snprintf(line, sizeof line, "%s request cmd=%u arg1=%u arg2=%u sent=%" PRIu64,
                    connection->peer.c_str(), command, arg1, arg2, sent);
      LogRequest(line);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  char line[256];
  std::snprintf(line, sizeof line, "%s closed requests=%" PRIu64 " sent=%" PRIu64 " reason=%s",
                connection->peer.c_str(), requests, total_sent, reason.c_str());
  Log(options_.connection_log, line);
  if (request_log_) LogRequest(line);
  active_.fetch_sub(1);
  connection->done.store(true);
}

void PatchServer::Log(std::FILE* stream, const std::string& line) {
  if (!stream) return;
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::fprintf(stream, "%s %s\n", Timestamp().c_str(), line.c_str());
  std::fflush(stream);
}

void PatchServer::LogRequest(const std::string& line) { Log(request_log_, line); }

}  // namespace brimvale::tools
