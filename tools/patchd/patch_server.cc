/*
 * Serves one published patch folder over TCP, with an accept thread and a thread for each
 * connection. A connection's thread reads a fixed-size request, plans the reply as a list of
 * pieces checked against the file sizes, and only then sends, so a refused request ends the
 * connection without a partial reply. The folder is a shared snapshot: a reload swaps it for later
 * hellos while older sessions keep theirs. Separate mutexes guard the connection list with its
 * slot count, the snapshot pointer and the logs. Start comes first, Drain may precede Stop, and
 * Stop joins the threads.
 */
#include "tools/patchd/patch_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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
#include "platform/descriptor_posix.h"

namespace brimvale::tools {
namespace {

using Clock = std::chrono::steady_clock;

// A directory file is at most a few megabytes; anything far larger is not ours.
constexpr uint64_t kMaxDirFileSize = 512ull << 20;

// A connection waiting for its next request while the server drains gets this long to send one.
constexpr auto kDrainQuiet = std::chrono::seconds(1);

// A connection is idle once this long has passed without a request (keep-alives aside): an
// install asks again within milliseconds, a peer that only holds its slot does not.
constexpr auto kIdleAfter = std::chrono::seconds(1);

// ISO 8601 in UTC with milliseconds: 2026-12-18T22:08:04.123Z.
std::string Timestamp() {
  // Seconds and milliseconds come from a single reading of the clock, so both parts belong to the
  // same instant. The remainder is padded to three digits: 7 ms prints as .007Z.
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc;
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(milliseconds));
  return text;
}

// The peer as host:port (brackets around an IPv6 host) and its host alone.
std::pair<std::string, std::string> PeerName(const sockaddr_storage& address) {
  // An address of another family leaves the placeholder and port 0, giving "[?]:0" and the host
  // "?".
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return {std::string(host) + ":" + std::to_string(port), host};
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    port = ntohs(in6->sin6_port);
    // An IPv4 peer of a dual-stack socket is named, and counted, as the IPv4 address it is.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return {std::string(host) + ":" + std::to_string(port), host};
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  }
  return {"[" + std::string(host) + "]:" + std::to_string(port), host};
}

// A listening socket on a numeric address (an IPv6 one with or without brackets). "::"
// listens on both families through one dual-stack socket, or on every IPv4 address where the
// system has no IPv6. -1 with *error on failure; *bound_port gets the port bound.
int Listen(const std::string& address, uint16_t port, uint16_t* bound_port, std::string* error) {
  std::string host = address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The two NUMERIC flags keep getaddrinfo from looking names up, so a host name is an error at
  // once rather than a DNS wait.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    *error = "address " + address + ": " + ::gai_strerror(rc);
    return -1;
  }
  // Among IPv6 addresses only the wildcard consists of nothing but colons and zeros: "::" and
  // "0::0" qualify, "::1" does not. IPV6_V6ONLY is then turned off explicitly, since its default
  // is a system setting.
  const bool dual_stack = found->ai_family == AF_INET6 && host.find_first_not_of(":0") == std::string::npos;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  // The chain stops at the first call that fails, so errno still belongs to that call when it is
  // saved below. SO_REUSEADDR lets a restarted server bind while old connections are in TIME_WAIT.
  bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            (!dual_stack || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0) &&
            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  // With port 0 the system picks the port, so the number is read back from the socket.
  if (ok) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0;
  // Saved before freeaddrinfo and close, which may change errno.
  const int failure = ok ? 0 : errno;
  ::freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    // No IPv6 on this system: every IPv4 address instead.
    if (dual_stack && (failure == EAFNOSUPPORT || failure == EADDRNOTAVAIL || failure == EPROTONOSUPPORT))
      return Listen("0.0.0.0", port, bound_port, error);
    *error = "listen on " + address + ":" + port_text + ": " + std::strerror(failure);
    return -1;
  }
  *bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

enum class Receive { kOk, kClosed, kTimeout, kError };

// Receives exactly size bytes before the deadline.
Receive ReceiveExact(int fd, void* data, size_t size, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    // The deadline covers the whole buffer, so a peer sending one byte at a time gains no extra
    // time. The remainder is cut to whole milliseconds; less than 1 ms counts as the time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Receive::kTimeout;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Receive::kError;
    }
    if (ready == 0) return Receive::kTimeout;
    // MSG_DONTWAIT because poll may report data that recv then does not find, and a blocking recv
    // could wait past the deadline.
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

// Loops because send may take only part of the buffer. SO_SNDTIMEO, set at accept, bounds each
// blocked send and not the whole transfer, so a slow reader that keeps taking data is served to
// the end. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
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
    // sendfile advances position itself and leaves the file's own offset alone, so connections can
    // share one open file. It has no counterpart to MSG_NOSIGNAL, so the process must ignore
    // SIGPIPE, as main does.
    ssize_t sent = ::sendfile(fd, platform::Descriptor(file), &position, chunk);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) return false;
      // No sendfile for this pair: copy through a buffer.
      uint8_t buffer[64 * 1024];
      size_t piece = chunk < sizeof buffer ? chunk : sizeof buffer;
      long long got = file.ReadAt(static_cast<uint64_t>(position), buffer, piece);
      if (got <= 0 || !SendAll(fd, buffer, static_cast<size_t>(got))) return false;
      sent = static_cast<ssize_t>(got);
      // After a copy the position must be moved by hand, or the next round would send the same
      // bytes again.
      position += sent;
    }
    if (sent == 0) return false;  // the file shrank under us: the announced length cannot be kept
    length -= static_cast<uint64_t>(sent);
  }
  return true;
}

// Subtracting after the first test avoids a sum that could wrap. With size 100, offset 90 and
// length 20 fail because only 10 bytes remain; offset 100 with length 0 passes.
bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

// A request is three 32-bit words: command, arg1, arg2. For the two single-range reads, arg1 is
// the length and arg2 the offset.
Request parse_request(std::span<const uint8_t, kRequestSize> bytes) {
  return {patch::Load32(bytes.data()), patch::Load32(bytes.data() + 4), patch::Load32(bytes.data() + 8)};
}

// Gives the bytes that follow the request: 8 for each range, so 3 ranges make 24, and 0 for other
// commands. The limit is tested before Serve sizes its buffer from the peer's number; -1 makes
// Serve close the connection.
long long range_list_size(const Request& request) {
  if (request.command != CMD_READ_RANGES) return 0;
  if (request.arg1 > kMaxRanges) return -1;
  return static_cast<long long>(request.arg1) * 8;
}

// Works on sizes alone and touches neither socket nor files. Pieces are listed in sending order,
// and length is the total with any 4-byte size word included. On false only *reason counts, and
// Serve logs it as the cause of the close.
bool plan_reply(const Request& request, std::span<const uint8_t> range_list, const ServedSizes& sizes,
                uint64_t max_reply, ReplyPlan* plan, std::string* reason) {
  plan->pieces.clear();
  plan->length = 0;
  plan->hello = false;
  char detail[128];
  switch (request.command) {
    case CMD_GET_DIR:
      plan->pieces.push_back({ReplyPiece::kDirFile, 0, sizes.dir});
      plan->length = 4 + sizes.dir;
      return true;
    case CMD_HELLO:
      plan->hello = true;
      plan->pieces.push_back({ReplyPiece::kVersion, 0, 4});
      plan->length = 4;
      return true;
    // No pieces and length 0: a keep-alive gets no answer, but Serve starts a new idle deadline
    // after it.
    case CMD_KEEPALIVE: return true;
    case CMD_LOAD_QUERY:
      plan->pieces.push_back({ReplyPiece::kLoadLevel, 0, 4});
      plan->length = 4;
      return true;
    case CMD_READ_PACK:
    case CMD_READ_PACKBLOCK: {
      const bool block = request.command == CMD_READ_PACKBLOCK;
      if (!RangeInside(request.arg2, request.arg1, block ? sizes.packblock : sizes.pack)) {
        std::snprintf(detail, sizeof detail, "range %u+%u outside the %s", request.arg2, request.arg1,
                      block ? "packblock" : "pack");
        *reason = detail;
        return false;
      }
      plan->pieces.push_back(
          {block ? ReplyPiece::kPackblock : ReplyPiece::kPack, request.arg2, request.arg1});
      plan->length = request.arg1;
      return true;
    }
    case CMD_READ_RANGES: {
      // This also refuses a count above the limit, for which range_list_size gives -1.
      if (range_list_size(request) != static_cast<long long>(range_list.size())) {
        *reason = "range list does not match its count (" + std::to_string(request.arg1) + ")";
        return false;
      }
      // Every range and the whole length are checked before the first byte goes out: a reply
      // is all or nothing, and a short request must not make an endless one.
      uint64_t total = 0;
      // Each pair is an offset, then a length. Ranges 16+100 and 4096+50 become two pieces and a
      // total of 150; an empty range is checked too but adds no piece. The total cannot wrap,
      // since a 32-bit count of 32-bit lengths stays below 2^64.
      for (size_t i = 0; i + 8 <= range_list.size(); i += 8) {
        const uint32_t offset = patch::Load32(&range_list[i]);
        const uint32_t length = patch::Load32(&range_list[i + 4]);
        if (!RangeInside(offset, length, sizes.pack)) {
          std::snprintf(detail, sizeof detail, "range %u+%u outside the pack", offset, length);
          *reason = detail;
          return false;
        }
        total += length;
        if (length > 0) plan->pieces.push_back({ReplyPiece::kPack, offset, length});
      }
      if (total > max_reply) {
        std::snprintf(detail, sizeof detail,
                      "reply of %" PRIu64 " bytes for %u ranges over the limit of %" PRIu64, total,
                      request.arg1, max_reply);
        *reason = detail;
        plan->pieces.clear();
        return false;
      }
      plan->length = total;
      return true;
    }
    case CMD_GET_RELEASE: {
      // Another first argument names a file of a later release format: none here.
      const bool known = request.arg1 < 2;
      const uint64_t size = known ? sizes.release[request.arg1] : kNoReleaseFile;
      // An absent file still gets an answer: the word kNoReleaseFile in place of a size, 4 bytes
      // in all. A present file of 100 bytes makes 104. For this kind the piece's offset is the
      // file's index, not a position.
      if (!known || size == kNoReleaseFile) {
        plan->pieces.push_back({ReplyPiece::kRelease, kNoReleaseFile, 0});
        plan->length = 4;
      } else {
        plan->pieces.push_back({ReplyPiece::kRelease, request.arg1, size});
        plan->length = 4 + size;
      }
      return true;
    }
    default: *reason = "unknown command " + std::to_string(request.command); return false;
  }
}

// Control bytes are escaped so that text cannot split a log entry into two lines: a newline
// becomes \x0a. Bytes from 0x80 up pass unchanged; c is unsigned so that they do not compare as
// negative and land in the control range.
std::string quote_log_text(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  return quoted;
}

// Builds a complete snapshot or returns null with *error set, so a failed reload leaves the folder
// in use untouched. The directory and release files are read into memory; pack and packblock stay
// open and are read as requests ask for them.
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
  platform::File dir_file =
      platform::File::Open(dir_path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!dir_file.valid() || !dir_file.Size(&size)) {
    *error = dir_path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The lower bound must hold before Parse reads the header. The upper bound also keeps the size
  // within the 32-bit word sent ahead of the file.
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
  // Widening the first operand makes the additions 64-bit, so large stream sizes cannot wrap to a
  // small total that would pass the test below.
  uint64_t streams = uint64_t{header.tree_stream_size} + header.block_stream_size + header.level_stream_size;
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
  // These two are only opened and measured; the sizes taken now are the ones plan_reply later
  // checks ranges against.
  for (auto& part : parts) {
    std::string path = dir + "/" + part.name;
    *part.file = platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
    if (!part.file->valid() || !part.file->Size(part.size)) {
      *error = path + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  for (size_t i = 0; i < 2; ++i) {
    std::string path = dir + "/" + kServedReleaseFiles[i];
    platform::File file =
        platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
    // Release files are optional, but only ENOENT leaves the entry empty. Any other error fails
    // the load, so that an unreadable file is not announced to clients as absent.
    if (!file.valid() && errno == ENOENT) continue;
    uint64_t size = 0;
    if (!file.valid() || !file.Size(&size) || size > kMaxServedReleaseFile) {
      *error = path + ": " + (file.valid() ? std::string("too large") : std::strerror(errno));
      return nullptr;
    }
    std::vector<uint8_t>& bytes = repo->release_files[i].emplace(static_cast<size_t>(size));
    if (file.ReadAt(0, bytes.data(), bytes.size()) != static_cast<long long>(bytes.size())) {
      *error = path + ": read failed";
      return nullptr;
    }
  }
  return repo;
}

PatchServer::PatchServer(PatchServerOptions options) : options_(std::move(options)) {}

// Stop must come first: connection threads write their closing lines to request_log_ until they
// are joined.
PatchServer::~PatchServer() {
  Stop();
  if (request_log_) std::fclose(request_log_);
}

// The accept thread starts last, when the folder, log, socket and eventfds are in place. A failed
// Start leaves what it opened to Stop and the destructor.
bool PatchServer::Start(std::string* error) {
  repo_ = load_served_repository(options_.repo_dir, error);
  if (!repo_) return false;
  // A cap of 0 would make Admit refuse everybody, and LoadLevel divides by max_connections.
  if (options_.max_connections == 0) options_.max_connections = 1;
  if (options_.max_per_address == 0) options_.max_per_address = 1;
  if (!options_.log_path.empty()) {
    request_log_ = std::fopen(options_.log_path.c_str(), "ae");
    if (!request_log_) {
      *error = options_.log_path + ": " + std::strerror(errno);
      return false;
    }
  }

  listen_fd_ = Listen(options_.address, options_.port, &port_, error);
  if (listen_fd_ < 0) return false;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  drain_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0 || drain_fd_ < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Loading happens outside the lock, because reading and checking the files can take a while;
// repo_mutex_ is held only for the swap. The old snapshot lives on until the last session holding
// it lets go.
bool PatchServer::Reload(std::string* error) {
  auto fresh = load_served_repository(options_.repo_dir, error);
  if (!fresh) return false;
  std::lock_guard<std::mutex> lock(repo_mutex_);
  repo_ = std::move(fresh);
  return true;
}

// Opens the new stream before closing the old one, so a failure leaves logging as it was. The swap
// needs log_mutex_ because another thread may be writing to the old stream.
bool PatchServer::ReopenLog(std::string* error) {
  if (options_.log_path.empty()) return true;
  std::FILE* fresh = std::fopen(options_.log_path.c_str(), "ae");
  if (!fresh) {
    *error = options_.log_path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (request_log_) std::fclose(request_log_);
  request_log_ = fresh;
  return true;
}

// Needs a successful Start; before that there is no snapshot to ask.
uint32_t PatchServer::version() const { return Current()->version; }

std::shared_ptr<const ServedRepository> PatchServer::Current() const {
  std::lock_guard<std::mutex> lock(repo_mutex_);
  return repo_;
}

// Both Drain and Stop call this, so each step copes with having been done already. The caller must
// set its flag first, or AcceptLoop would not end and the join would wait. The socket is closed
// after the join because the loop still polls it until then.
void PatchServer::EndListening() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void PatchServer::Drain() {
  if (stopping_.load() || draining_.load()) return;
  // The start time is stored before the flag, so a thread that sees draining_ set also finds a
  // valid start.
  drain_start_.store(Clock::now().time_since_epoch().count());
  draining_.store(true);
  // Nothing reads this eventfd back, so it stays readable and wakes all the threads polling it,
  // not just one.
  if (drain_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(drain_fd_, &one, sizeof one);
    (void)ignored;
  }
  EndListening();
}

// The exchange makes a second call, such as the destructor's, return at once. Accepting ends
// first, so no connection is added after the shutdowns, which wake threads blocked on their
// sockets. The eventfds close after the joins because those threads poll them.
void PatchServer::Stop() {
  if (stopping_.exchange(true)) return;
  EndListening();
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (auto& connection : connections_) ::shutdown(connection.fd, SHUT_RDWR);
  }
  ReapFinished(true);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (drain_fd_ >= 0) ::close(drain_fd_);
  wake_fd_ = drain_fd_ = -1;
}

// Entries are spliced out under the lock but joined outside it: Serve takes connections_mutex_ on
// its way out, so joining under the lock would deadlock. Splicing keeps each node's address, which
// its thread points to. Closing the descriptor only after the join keeps its number from being
// reused while the thread still needs it.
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
  while (!stopping_.load() && !draining_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The one-second limit lets finished connections be reaped even when no new peer arrives.
    int ready = ::poll(fds, 2, 1000);
    ReapFinished(false);
    if (ready <= 0 || stopping_.load() || draining_.load()) continue;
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
    auto [name, address] = PeerName(peer);
    std::string refusal;
    {
      // Admission and insertion share one lock, so the count Admit checked still holds when the
      // slot is taken. The new thread may run at once but cannot do its closing bookkeeping until
      // this block ends.
      std::lock_guard<std::mutex> lock(connections_mutex_);
      const Clock::time_point now = Clock::now();
      refusal = Admit(address, now);
      if (refusal.empty()) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval send_timeout{static_cast<time_t>(options_.idle_timeout_seconds), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
        active_.fetch_add(1);
        ++slots_taken_;
        Connection& connection = connections_.emplace_back();
        connection.fd = fd;
        connection.peer = std::move(name);
        connection.address = std::move(address);
        // Idle from the start: a connection that never asks for anything holds nothing.
        connection.last_request.store((now - kIdleAfter).time_since_epoch().count());
        connection.thread = std::thread([this, &connection] { Serve(&connection); });
      }
    }
    // Logging waits until the lock is released, so slow output does not hold up other connections.
    // name is still intact here, since it is moved from only on admission.
    if (!refusal.empty()) {
      ::close(fd);
      Log(options_.connection_log, name + " refused reason=" + quote_log_text(refusal));
      LogRequest(name + " refused reason=" + quote_log_text(refusal));
    }
  }
}

bool PatchServer::Idle(const Connection& connection, Clock::time_point now) {
  if (connection.done.load() || connection.slot.load() != Slot::kWaiting) return false;
  return now - Clock::time_point(Clock::duration(connection.last_request.load())) >= kIdleAfter;
}

// Returns an empty string to admit, otherwise the reason for refusing; connections_mutex_ must be
// held. With limits of 256 and 16, an address with 16 idle connections is refused even when slots
// are free, and once 256 slots are taken a newcomer needs an idle connection to replace.
std::string PatchServer::Admit(const std::string& address, Clock::time_point now) {
  // The per-address cap counts idle connections only: many players behind one address each
  // get a slot while they work, but one peer cannot park more than its share.
  unsigned idle_here = 0;
  Connection* longest = nullptr;
  for (Connection& connection : connections_) {
    if (!Idle(connection, now)) continue;
    if (connection.address == address) ++idle_here;
    if (!longest || connection.last_request.load() < longest->last_request.load()) longest = &connection;
  }
  if (idle_here >= options_.max_per_address)
    return std::to_string(idle_here) + " idle connections from " + address + " already";
  if (slots_taken_ < options_.max_connections) return "";
  // Full: room goes by need, so the connection idle longest makes way. One that serves a
  // request is never taken (the exchange below loses to the request's own).
  Slot waiting = Slot::kWaiting;
  // The candidate may have begun a request since the loop looked at it. The exchange then fails
  // and the newcomer is refused; no second candidate is tried.
  if (!longest || !longest->slot.compare_exchange_strong(waiting, Slot::kEvicted))
    return std::to_string(options_.max_connections) + " connections already, none idle";
  // The slot is released here rather than when the evicted thread ends, so the newcomer can take
  // it now. kEvicted tells Serve not to release it again.
  --slots_taken_;
  ::shutdown(longest->fd, SHUT_RDWR);
  return "";
}

uint32_t PatchServer::LoadLevel() const {
  if (options_.load_level) return *options_.load_level;
  // 0 when idle up to 5 at the connection limit; the speed test penalises 4 and 5.
  uint64_t level = uint64_t{active_.load()} * 5 / options_.max_connections;
  // The division rounds down: with a limit of 256, 51 active connections give 0 and 52 give 1. An
  // evicted connection stays in active_ until its thread ends, so the count can pass the limit,
  // hence the cap.
  return level > 5 ? 5 : static_cast<uint32_t>(level);
}

// Waits for one whole request. The nearest deadline wins and at_deadline remembers which it was:
// with limits of 10 s and 120 s, a silent new connection ends after 10 s as kNotGreeted. Deadlines
// are worked out again on each round because a drain may begin during the wait.
PatchServer::Wait PatchServer::ReceiveRequest(int fd, uint8_t* header, Clock::time_point idle_deadline,
                                              std::optional<Clock::time_point> greet_deadline,
                                              Clock::time_point last_work, bool* delivering) {
  size_t got = 0;
  *delivering = false;
  while (got < kRequestSize) {
    Clock::time_point deadline = idle_deadline;
    Wait at_deadline = Wait::kTimeout;
    if (greet_deadline && *greet_deadline < deadline) {
      deadline = *greet_deadline;
      at_deadline = Wait::kNotGreeted;
    }
    const bool draining = draining_.load();
    auto recheck = std::chrono::milliseconds(INT_MAX);
    // The drain deadline applies only between requests; once part of a header has arrived, the
    // ordinary deadlines hold.
    if (draining && got == 0) {
      // A reply is under way until the peer has taken all of it, not when it is queued: only
      // then does the quiet second for its next request begin.
      int pending = 0;
      *delivering = ::ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0;
      if (*delivering) {
        // Changes only this call's copy, moving the quiet second on while data is queued.
        // Acknowledgements do not wake poll, so the queue is looked at again every 100 ms.
        last_work = Clock::now();
        recheck = std::chrono::milliseconds(100);
      }
      Clock::time_point start{Clock::duration(drain_start_.load())};
      // Counting from the later of the two gives a connection that was already silent for 50 s a
      // full second from the start of the drain.
      Clock::time_point quiet = std::max(last_work, start) + kDrainQuiet;
      if (quiet < deadline) {
        deadline = quiet;
        at_deadline = Wait::kDrained;
      }
    }
    // Rounded up, so that 0.4 ms left waits 1 ms instead of ending the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return at_deadline;
    // Until the drain starts, its eventfd wakes the wait so the shorter deadline applies.
    pollfd fds[2] = {{fd, POLLIN, 0}, {drain_fd_, POLLIN, 0}};
    // While draining, drain_fd_ is left out: it stays readable, so poll would return at once each
    // time and the loop would spin.
    int ready = ::poll(fds, draining ? 1 : 2, static_cast<int>(std::min(left, recheck).count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    // A time-out or a wake by drain_fd_ goes back to the top, where deadlines are judged. Hang-ups
    // and errors go on to recv, which tells a close from a failure.
    if (ready == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, header + got, kRequestSize - got, MSG_DONTWAIT);
    if (n == 0) return Wait::kClosed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? Wait::kClosed : Wait::kError;
    }
    got += static_cast<size_t>(n);
  }
  return Wait::kOk;
}

// Runs as the connection's thread. Leaving the main loop always comes with reason set, and the
// single exit path below logs it and settles the slot.
void PatchServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  const auto idle = std::chrono::seconds(options_.idle_timeout_seconds);
  const Clock::time_point accepted = Clock::now();
  // Fixed at the start and cleared only by a hello, so other requests do not extend it, whereas
  // the idle deadline begins anew for each request.
  std::optional<Clock::time_point> greet_deadline =
      accepted + std::chrono::seconds(options_.greet_timeout_seconds);
  Clock::time_point last_work = accepted;  // end of the last reply other than a keep-alive's
  uint64_t requests = 0, total_sent = 0;
  std::string reason;
  std::vector<uint8_t> pairs;
  ReplyPlan plan;
  // A launcher learns the version from its hello and then reads that version's locations on
  // the same connection: the connection keeps the version of its last hello, so a reload in
  // the middle of a session never mixes two versions' files.
  std::shared_ptr<const ServedRepository> repo = Current();

  while (reason.empty()) {
    uint8_t header[kRequestSize];
    bool delivering = false;
    Wait wait = ReceiveRequest(fd, header, Clock::now() + idle, greet_deadline, last_work, &delivering);
    if (wait != Wait::kOk) {
      // The server's own stop shuts the socket down, which reads like the peer closing.
      if (stopping_.load() && (wait == Wait::kClosed || wait == Wait::kError)) {
        reason = delivering ? "server stopped during a reply" : "server stopped";
      } else if (connection->slot.load() == Slot::kEvicted) {
        reason = "closed for a new connection";
      } else {
        switch (wait) {
          case Wait::kTimeout: reason = "idle time-out"; break;
          case Wait::kNotGreeted:
            reason = "no hello within " + std::to_string(options_.greet_timeout_seconds) + " s";
            break;
          case Wait::kDrained: reason = "server stopping"; break;
          case Wait::kClosed: reason = "peer closed"; break;
          default: reason = "receive error"; break;
        }
      }
      break;
    }
    const Request request = parse_request(std::span<const uint8_t, kRequestSize>(header, kRequestSize));
    Slot waiting = Slot::kWaiting;
    // Claims the slot for this request. If Admit evicted the connection in the meantime, the
    // exchange fails and the request is dropped unanswered.
    if (!connection->slot.compare_exchange_strong(waiting, Slot::kServing)) {
      reason = "closed for a new connection";
      break;
    }
    // A keep-alive is not counted as work, so it cannot stop Admit from seeing the connection as
    // idle.
    if (request.command != CMD_KEEPALIVE)
      connection->last_request.store(Clock::now().time_since_epoch().count());
    const long long list_size = range_list_size(request);
    if (list_size < 0) {
      reason = "too many ranges (" + std::to_string(request.arg1) + ")";
      break;
    }
    pairs.resize(static_cast<size_t>(list_size));
    if (!pairs.empty() && ReceiveExact(fd, pairs.data(), pairs.size(), Clock::now() + idle) != Receive::kOk) {
      reason = stopping_.load() ? "server stopped" : "incomplete range list";
      break;
    }
    // The sizes come from the session's own snapshot, the one the pieces are read from. A hello
    // changes the snapshot after planning, which works because its reply depends on no size.
    ServedSizes sizes{repo->dir.size(), repo->pack_size, repo->packblock_size};
    for (size_t i = 0; i < 2; ++i) {
      if (repo->release_files[i]) sizes.release[i] = repo->release_files[i]->size();
    }
    if (!plan_reply(request, pairs, sizes, options_.max_reply, &plan, &reason)) break;
    if (plan.hello) {
      repo = Current();
      greet_deadline.reset();
    }

    bool ok = true;
    uint8_t word[4];
    for (const ReplyPiece& piece : plan.pieces) {
      switch (piece.kind) {
        case ReplyPiece::kDirFile:
          patch::Store32(word, static_cast<uint32_t>(repo->dir.size()));
          ok = SendAll(fd, word, 4) && SendAll(fd, repo->dir.data(), repo->dir.size());
          break;
        case ReplyPiece::kVersion:
          patch::Store32(word, repo->version);
          ok = SendAll(fd, word, 4);
          break;
        case ReplyPiece::kLoadLevel:
          patch::Store32(word, LoadLevel());
          ok = SendAll(fd, word, 4);
          break;
        case ReplyPiece::kPack: ok = SendFileRange(fd, repo->pack, piece.offset, piece.length); break;
        case ReplyPiece::kPackblock:
          ok = SendFileRange(fd, repo->packblock, piece.offset, piece.length);
          break;
        case ReplyPiece::kRelease: {
          // The index is tested before use, because the piece for an absent file carries
          // kNoReleaseFile there.
          const std::vector<uint8_t>* file = piece.offset < 2 && repo->release_files[piece.offset]
                                                 ? &*repo->release_files[piece.offset]
                                                 : nullptr;
          patch::Store32(word, file ? static_cast<uint32_t>(file->size()) : kNoReleaseFile);
          ok = SendAll(fd, word, 4) && (!file || SendAll(fd, file->data(), file->size()));
          break;
        }
      }
      if (!ok) break;
    }
    if (!ok) {
      reason = stopping_.load() ? "server stopped during a reply" : "send failed";
      break;
    }
    if (request.command != CMD_KEEPALIVE) {
      last_work = Clock::now();
      // Stored before the slot returns to kWaiting; otherwise Admit could see a waiting connection
      // with the time from before a long reply and evict it as idle.
      connection->last_request.store(last_work.time_since_epoch().count());
    }
    connection->slot.store(Slot::kWaiting);
    ++requests;
    total_sent += plan.length;
    if (!options_.log_path.empty()) {
      char line[160];
      std::snprintf(line, sizeof line, "%s request cmd=%u arg1=%u arg2=%u sent=%" PRIu64,
                    connection->peer.c_str(), request.command, request.arg1, request.arg2, plan.length);
      LogRequest(line);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  char line[160];
  std::snprintf(line, sizeof line,
                "%s closed requests=%" PRIu64 " sent=%" PRIu64 " reason=", connection->peer.c_str(), requests,
                total_sent);
  std::string closed = line + quote_log_text(reason);
  Log(options_.connection_log, closed);
  LogRequest(closed);
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // The slot of a connection closed to make room was handed on already.
    Slot last = connection->slot.exchange(Slot::kEvicted);
    // A connection that ended during a request is still kServing and gives its slot back like a
    // waiting one. Marking it kEvicted also keeps Admit from choosing it before done is set.
    if (last != Slot::kEvicted) --slots_taken_;
    active_.fetch_sub(1);
  }
  // Set last, because ReapFinished joins threads that have set it: only the return is left, so the
  // accept loop is hardly held up.
  connection->done.store(true);
}

// A null stream turns this log off. Writing and flushing under one lock keeps lines of different
// threads from mixing.
void PatchServer::Log(std::FILE* stream, const std::string& line) {
  if (!stream) return;
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::fprintf(stream, "%s %s\n", Timestamp().c_str(), line.c_str());
  std::fflush(stream);
}

void PatchServer::LogRequest(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  // Tested under the lock because ReopenLog may be replacing the stream.
  if (!request_log_) return;
  std::fprintf(request_log_, "%s %s\n", Timestamp().c_str(), line.c_str());
  std::fflush(request_log_);
}

void PatchServer::LogEvent(const std::string& line) {
  Log(options_.connection_log, line);
  LogRequest(line);
}

}  // namespace brimvale::tools
