/*
 * Carries the client's requests to an update server over one of two transports: a plain socket
 * with fixed request headers, or a web server holding a release as files. client_reconnect picks a
 * host, connects and greets it, and the greeting's version decides whether pack reads may go on.
 * The reading functions hold the client's socket_lock across a whole request and its reply,
 * reconnect once after a failure and then give up. While client->http is set it takes precedence
 * over the socket, so switching to a socket host must drop it first. Clearing the session's
 * network flag makes new reads fail at once, and a version mismatch clears it too.
 */
#include "patch/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/hosts.h"
#include "patch/http_release.h"
#include "patch/low_speed.h"
#include "patch/rate_limit.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "patch/session_params.h"
#include "platform/beneath.h"
#include "platform/socket.h"
#include "platform/time.h"

namespace brimvale::patch {
namespace {

constexpr uint32_t kReceiveBuffer = 32768;
// Waited before each try, the first included, when client_reconnect has no other host to turn to;
// moving on to a different host takes no pause.
constexpr uint32_t kRetryPauseMs = 200;

// The values live in the process state, not the session's. They are read afresh for each new
// socket and each reply, so a change affects the next one and not a socket already prepared.
TimeoutState& Timeouts() { return engine_state().process.timeouts; }

// A new reply's meter of the low-speed rule.
LowSpeedMeter ReplyMeter() {
  return LowSpeedMeter(low_speed_threshold(Timeouts().low_speed_bytes_per_second),
                       Timeouts().low_speed_window_ms);
}

// The parts are not padded with zeros: five minutes and three seconds past nine gives "9:5:3".
std::string LocalClock() {
  platform::LocalTime now = platform::GetLocalTime();
  char text[32];
  std::snprintf(text, sizeof text, "%d:%d:%d", now.hour, now.minute, now.second);
  return text;
}

bool SendAll(platform::Socket& socket, const void* data, size_t size) {
  return socket.SendAll(data, size) == platform::SocketResult::kOk;
}

// Writes exactly 12 bytes, so out must have room for them. What the two arguments mean depends on
// the command: a single read puts the length first and the offset second, while the pairs that
// follow a ranges request are offset first.
void EncodeHeader(uint8_t* out, uint32_t command, uint32_t first, uint32_t second) {
  Store32(out, command);
  Store32(out + 4, first);
  Store32(out + 8, second);
}

// Closes the socket only. A web release in client->http stays, and Connected still answers true
// for it.
void CloseSocket(PatchClient* client) { client->socket.Close(); }

// Sets up a new session socket: the session's time-outs and receive buffer (a failure is
// logged and otherwise ignored), and a stop request's reach.
bool PrepareSessionSocket(platform::Socket& socket) {
  if (!socket.SetReceiveTimeout(Timeouts().receive_ms))
    patch_log(kPatchLogError, 0, "%s:%d, setsockopt SO_RCVTIMEO fail, errcode:%d\r\n", "client_reconnect",
              __LINE__, socket.error());
  if (!socket.SetSendTimeout(Timeouts().send_ms))
    patch_log(kPatchLogError, 0, "%s:%d, setsockopt SO_SNDTIMEO fail, errcode:%d\r\n", "client_reconnect",
              __LINE__, socket.error());
  if (!socket.SetReceiveBuffer(kReceiveBuffer))
    patch_log(kPatchLogError, 0, "%s:%d, setsockopt SO_RCVBUF fail, errcode:%d\r\n", "client_reconnect",
              __LINE__, socket.error());
  // Registered before the connect starts, so that a stop request can also break off a connect that
  // is still waiting.
  interrupt_on_stop(socket);
  return true;
}

// How one try ended, which decides what client_reconnect does next: after kFailed it goes on to
// another try, while kMismatch and kNoSocket end the loop, each with its own result code.
enum class Attempt { kConnected, kMismatch, kFailed, kNoSocket };

// The web server's connect limit is the session's send time-out. The low-speed figure starts from
// the default in HttpReleaseOptions and goes through the same low_speed_threshold as the socket's
// meter.
HttpReleaseOptions HttpOptions(const std::string& url) {
  HttpReleaseOptions options;
  options.base_url = url;
  options.ca_file = http_ca_file();
  options.connect_ms = Timeouts().send_ms;
  options.low_speed_bytes = low_speed_threshold(static_cast<uint32_t>(options.low_speed_bytes));
  // Reads the live flag each time it is called, so switching the network off also reaches a
  // request already under way.
  options.cancelled = [] { return !network_enabled(); };
  return options;
}

// The greeting of a web server: `current` names the release folder (read once; the session
// stays on it), and the version is the one in that folder's directory file header.
Attempt GreetRelease(PatchClient* client, const std::string& url, uint32_t* server_version) {
  // Only one transport is in use at a time: an open socket to an earlier host goes before the web
  // server is asked.
  CloseSocket(client);
  // A release already resolved for this address is used again, which is what keeps the session on
  // one release folder across reconnects. Only another address, or none so far, makes a new one.
  if (!client->http || client->http_url != url) {
    auto release = std::make_shared<HttpRelease>(HttpOptions(url));
    if (!release->ResolveCurrent()) {
      patch_log(kPatchLogNetwork, 0, "%s:%d, %s\r\n", __func__, __LINE__, release->last_error().c_str());
      // Both fields go together: a client with neither release nor socket counts as not connected,
      // and an address left behind would be picked again by client_reconnect when it has no host
      // to choose.
      client->http.reset();
      client->http_url.clear();
      return Attempt::kFailed;
    }
    client->http = std::move(release);
    client->http_url = url;
  }
  uint8_t header[kDirHeaderSize];
  // Asked on each greeting, even with a release kept from before, so it also shows whether the
  // server still answers. On failure the release stays set and can be greeted again.
  if (!client->http->GetRange("main.dir", 0, sizeof header, header)) {
    patch_log(kPatchLogNetwork, 0, "%s:%d, %s\r\n", __func__, __LINE__, client->http->last_error().c_str());
    return Attempt::kFailed;
  }
  *server_version = Load32(header);
  // Recorded before the comparison, so that after a mismatch directory_file_matches_greeting still
  // has the newer server's version to compare with.
  client->greeted_version = *server_version;
  return *server_version == client->header.version ? Attempt::kConnected : Attempt::kMismatch;
}

// One connect and greeting on the client's addresses, each tried in turn on a new socket.
Attempt ConnectAndGreet(PatchClient* client, uint32_t* server_version, int* last_error) {
  CloseSocket(client);
  switch (connect_first(client->server_addresses, Timeouts().send_ms, PrepareSessionSocket, &client->socket,
                        last_error)) {
    case ConnectOutcome::kConnected: break;
    case ConnectOutcome::kFailed: return Attempt::kFailed;
    case ConnectOutcome::kNoSocket: return Attempt::kNoSocket;
  }
  uint8_t version[kReplyWordSize];
  // The hello has no arguments and its reply is one word, the server's version. A short reply
  // counts as a failed try.
  if (!send_request(client->socket, CMD_HELLO, 0, 0) ||
      recvn(client->socket, version, sizeof version) != static_cast<long long>(sizeof version)) {
    *last_error = client->socket.error();
    // Must come after the error has been read from the socket.
    CloseSocket(client);
    return Attempt::kFailed;
  }
  *server_version = Load32(version);
  client->greeted_version = *server_version;
  return *server_version == client->header.version ? Attempt::kConnected : Attempt::kMismatch;
}

// Reconnects for a read: only equal versions count, since after a mismatch the server's
// bytes belong to another version.
bool ReconnectForRead(PatchClient* client) {
  if (!network_enabled()) return false;
  uint32_t version = 0;
  // A mismatch comes back as false and leaves the network switched off, so later reads end without
  // a request.
  return client_reconnect(client, false, &version) == 0;
}

// The directory file may come from a newer server: its checksum vouches for it, and the
// session compares its version with the greeting's. A mismatch switched the network off; it is
// switched on again, as compaction does, or every later read would fail without a request.
bool ReconnectForDir(PatchClient* client) {
  if (!network_enabled()) return false;
  uint32_t version = 0;
  const Result rc = client_reconnect(client, false, &version);
  if (rc == kResultVersionMismatch) {
    set_network_enabled(true);
    // The order matters: the flag is raised first and the stop looked up after it. Looking first
    // would let a stop that arrived in between be overwritten by the raised flag.
    if (session_stop_requested()) set_network_enabled(false);  // a stop made meanwhile
  }
  // After a mismatch client_reconnect leaves its connection open, and that connection is the one
  // the directory file is then fetched on. The flag is read again because a stop may have cleared
  // it.
  return rc == 0 || (rc == kResultVersionMismatch && network_enabled());
}

std::string DirFileName(const char* base) { return std::string(base) + ".dir"; }

// The directory file in one GET from the web server into path: 0 done, 1 the fetch failed
// (retry), -1 a local failure (logged).
int GetDirFromRelease(PatchClient* client, const std::string& path) {
  // The header says how long the file is: a longer body is not this directory file, and
  // nothing past that length is taken in.
  uint8_t header[kDirHeaderSize];
  if (!client->http->GetRange("main.dir", 0, sizeof header, header)) return 1;
  const DirHeader h = DirHeader::Parse(header);
  // The sum starts from a 64-bit value, so sizes taken from the header cannot wrap round to a
  // small total and slip under the limit below.
  const uint64_t size =
      uint64_t{kDirHeaderSize} + h.tree_stream_size + h.block_stream_size + h.level_stream_size;
  if (size > kMaxDirFileSize) {
    patch_log(kPatchLogNetwork, 0, "%s:%d,dir file length %llu too large\r\n", __func__, __LINE__,
              static_cast<unsigned long long>(size));
    return 1;
  }
  std::string data;
  // Comes after the limit check, so a header with absurd sizes cannot ask for more than
  // kMaxDirFileSize bytes of memory.
  data.reserve(static_cast<size_t>(size));
  // The whole body is in memory before the file is created, so a failed fetch leaves whatever was
  // at path untouched.
  if (!client->http->GetFile("main.dir", static_cast<size_t>(size), &data)) return 1;
  platform::File file =
      SysCreateFileA(path, platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  if (!file.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d, CreateFile fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
    return -1;
  }
  bool written = file.Write(data.data(), data.size()) && file.Sync();
  // Close stands first so that it runs even when the write or the sync failed; the other way round
  // the short circuit would skip it.
  written = file.Close() && written;
  if (!written) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
    platform::DeleteBeneath(path);
    return -1;
  }
  return 0;
}

// Says only that a transport is set up, not that the other side still answers. A dead connection
// shows in the next request, which is why the callers allow for a second attempt.
bool Connected(const PatchClient* client) { return client->socket.valid() || client->http; }

const char* ServerFileName(int which) { return which == kWhichPackblock ? "main.packblock" : "main.pack"; }

// The code a failed read records: what the web server's answer said, else a time-out.
Result ReadFailureCode(const PatchClient* client) {
  const Result code = client->http ? client->http->failure_code() : kResultSuccess;
  return code != kResultSuccess ? code : kResultNetworkTimeout;
}

void LogHttpFailure(const PatchClient* client, const char* function, int line) {
  // Stays quiet when the network is off, since a request broken off by a stop is not a fault of
  // the server.
  if (client->http && network_enabled())
    patch_log(kPatchLogNetwork, 0, "%s:%d, %s\r\n", function, line, client->http->last_error().c_str());
}

}  // namespace

// The fields are stored one after another without a lock here, so a reader running at the same
// moment may see some new and some old values.
void set_network_timeouts(const NetworkTimeouts& timeouts) {
  TimeoutState& s = Timeouts();
  s.receive_ms = timeouts.receive_ms;
  s.send_ms = timeouts.send_ms;
  s.probe_receive_ms = timeouts.probe_receive_ms;
  s.low_speed_bytes_per_second = timeouts.low_speed_bytes_per_second;
  s.low_speed_window_ms = timeouts.low_speed_window_ms;
}

NetworkTimeouts network_timeouts() {
  TimeoutState& s = Timeouts();
  NetworkTimeouts t;
  t.receive_ms = s.receive_ms;
  t.send_ms = s.send_ms;
  t.probe_receive_ms = s.probe_receive_ms;
  t.low_speed_bytes_per_second = s.low_speed_bytes_per_second;
  t.low_speed_window_ms = s.low_speed_window_ms;
  return t;
}

void set_http_ca_file(std::string path) {
  HttpState& h = engine_state().process.http;
  // The path is a string that one thread may replace while another copies it, so both sides take
  // this lock. A new path reaches the releases that are set up after the change.
  std::lock_guard<std::mutex> guard(h.lock);
  h.ca_file = std::move(path);
}

std::string http_ca_file() {
  HttpState& h = engine_state().process.http;
  std::lock_guard<std::mutex> guard(h.lock);
  // Returns a copy, made while the lock is held; the caller's string does not change with a later
  // setting.
  return h.ca_file;
}

void set_network_enabled(bool enabled) { engine_state().session.network_enabled = enabled; }
bool network_enabled() { return engine_state().session.network_enabled; }

uint8_t* batch_buffer() { return engine_state().process.batch_buffer; }

int resolve_host(const char* host, uint32_t port, std::vector<platform::SocketAddress>* addresses) {
  return platform::ResolveTcp(host, port, addresses);
}

// Tries the addresses in order and hands over the first socket that connects. *socket is written
// only on kConnected, and *error holds the last failure, or is left as it was when the list is
// empty.
ConnectOutcome connect_first(const std::vector<platform::SocketAddress>& addresses, uint32_t timeout_ms,
                             const std::function<bool(platform::Socket&)>& prepare, platform::Socket* socket,
                             int* error) {
  // Separates the two kinds of failure. If the first address cannot even get a socket and the
  // second is refused, made is true and the result is kFailed, so another host may be tried; if no
  // address gets a socket, it is kNoSocket.
  bool made = false;
  for (const platform::SocketAddress& address : addresses) {
    // A socket whose connect failed is not used again; each address gets its own.
    platform::Socket s = platform::Socket::Create(address);
    if (!s.valid()) {
      *error = s.error();  // this family may be missing here: the next address may do
      continue;
    }
    // A refusal by prepare ends the whole search, unlike a failed connect, which moves on to the
    // next address.
    if (!prepare(s)) {
      *error = s.error();
      return ConnectOutcome::kNoSocket;
    }
    made = true;
    platform::SocketResult result = s.Connect(address, timeout_ms);
    if (result == platform::SocketResult::kOk) {
      *socket = std::move(s);
      return ConnectOutcome::kConnected;
    }
    *error = s.error();
    // An interrupted connect means a stop was asked for, so the remaining addresses are not tried.
    if (result == platform::SocketResult::kInterrupted) break;
  }
  // An empty list counts as kFailed: a host name that gave no address says nothing about whether
  // sockets can be made here.
  return made || addresses.empty() ? ConnectOutcome::kFailed : ConnectOutcome::kNoSocket;
}

bool send_request(platform::Socket& socket, uint32_t command, uint32_t first, uint32_t second) {
  uint8_t header[kRequestHeaderSize];
  EncodeHeader(header, command, first, second);
  return SendAll(socket, header, sizeof header);
}

int send_keepalive(platform::Socket& socket) {
  uint8_t header[kRequestHeaderSize];
  EncodeHeader(header, CMD_KEEPALIVE, 0, 0);
  size_t sent = 0;
  // One single send: if only part of the header goes out, the rest is not sent later, so that
  // counts as a failure and recvn gives up on the connection.
  return socket.Send(header, sizeof header, &sent) == platform::SocketResult::kOk && sent == sizeof header
             ? 0
             : -1;
}

// Returns length when everything arrived, fewer bytes when the peer closed, a stop came, the rate
// was too low or the time-outs ran out, and -1 on any other socket error, even if some bytes had
// arrived. Callers therefore compare with the full length. A caller reading one reply in several
// calls passes its own meter, so that the rate is judged over the whole reply.
long long recvn(platform::Socket& socket, void* buffer, size_t length, LowSpeedMeter* meter) {
  LowSpeedMeter own = ReplyMeter();
  if (!meter) meter = &own;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t received = 0;
  // Counts the time-outs of the whole call; bytes arriving in between do not set it back to zero.
  int timeouts = 0;
  while (received < length) {
    size_t n = 0;
    const platform::SocketResult result = socket.Receive(p + received, download_piece(length - received), &n);
    if (result == platform::SocketResult::kOk) {
      // Counted before the meter and the pacing are asked, so if the last piece arrives and either
      // of them objects, the call still returns the full length.
      received += n;
      if (!meter->Received(n)) {
        patch_log(kPatchLogInfo, 0, "%s,%s:%d,recv low speed\r\n", LocalClock().c_str(), __func__, __LINE__);
        break;
      }
      if (!pace_download(n)) break;  // stopped while it waited
      continue;
    }
    // The peer closed, or a stop request interrupted the wait.
    if (result == platform::SocketResult::kClosed || result == platform::SocketResult::kInterrupted) break;
    if (result != platform::SocketResult::kTimedOut) return -1;
    patch_log(kPatchLogInfo, 0, "%s,%s:%d,recv timeout\r\n", LocalClock().c_str(), __func__, __LINE__);
    meter->TimedOut();
    ++timeouts;
    // The keep-alive is sent before the count is looked at, so it also goes out on the time-out
    // that reaches the limit. If it cannot be sent, waiting on is pointless.
    if (send_keepalive(socket) != 0 || timeouts >= kMaxReceiveTimeouts) break;
  }
  return static_cast<long long>(received);
}

bool directory_file_matches_greeting(PatchClient* client, uint32_t version) {
  if (version == client->greeted_version) return true;
  patch_log(kPatchLogError, kResultVersionMismatch,
            "%s:%d, version error, greeting 0x%08x, directory file 0x%08x\r\n", __func__, __LINE__,
            client->greeted_version, version);
  return false;
}

// Leaves a web release in place, so a later read can still use it.
void client_disconnect(PatchClient* client) { CloseSocket(client); }

void client_close_all(PatchClient* client) {
  client_close(client);
  client_disconnect(client);
}

// Finds a host that greets with the client's own version. On success and on a mismatch
// *server_version is set and the transport stays ready for use; after the other failures it is not
// written and the socket is closed. With first set, the search starts at the table's first host;
// otherwise it returns to host 0, or moves to the next one if host 0 is the current one.
Result client_reconnect(PatchClient* client, bool first, uint32_t* server_version) {
  CloseSocket(client);
  uint32_t count = host_count();
  // Between 3 and 6, and both loops run once more than that: no host or two hosts allow 4 tries,
  // five hosts 6, ten hosts 7.
  int attempts = static_cast<int>(std::clamp<uint32_t>(count, 3, 6));

  std::string name, url;
  uint32_t port = 0;
  bool picked;
  if (first)
    picked = first_host(&name, &port, &url);
  else if (count == 0)
    picked = false;
  else if (current_host_index() != 0)
    picked = take_host(0, &name, &port, &url);
  else
    picked = next_host(&name, &port, &url);

  int last_error = 0;
  uint32_t version = 0;
  Attempt result = Attempt::kFailed;
  if (!picked) {
    // No table to rotate through: the address (or web server) the client already has, or
    // the table's one web server.
    std::string again = client->http_url;
    // Reached when next_host had nothing else to offer. If the table's current entry is a web
    // server its address is used; if it is a socket host, again stays empty and the addresses
    // resolved earlier are tried.
    if (again.empty() && count > 0) {
      std::string only_name, only_url;
      uint32_t only_port = 0;
      if (take_host(current_host_index(), &only_name, &only_port, &only_url)) again = only_url;
    }
    for (int i = 0; i < attempts + 1; ++i) {
      platform::SleepMilliseconds(kRetryPauseMs);
      result = again.empty() ? ConnectAndGreet(client, &version, &last_error)
                             : GreetRelease(client, again, &version);
      if (result == Attempt::kConnected) {
        *server_version = version;
        patch_log(kPatchLogInfo, 0, "%s:%d, connect success\r\n", __func__, __LINE__);
        return kResultSuccess;
      }
      // Neither outcome gets better by asking the same host again.
      if (result == Attempt::kMismatch || result == Attempt::kNoSocket) break;
    }
  } else {
    for (int i = 0; i < attempts + 1; ++i) {
      if (url.empty()) {
        // The release has to go before the socket is used, because the reading functions look at
        // client->http first and would keep asking the old web server.
        client->http.reset();
        client->http_url.clear();
        resolve_host(name.c_str(), port, &client->server_addresses);
        result = ConnectAndGreet(client, &version, &last_error);
      } else {
        result = GreetRelease(client, url, &version);
      }
      if (result == Attempt::kConnected) {
        *server_version = version;
        patch_log(kPatchLogInfo, 0, "%s:%d, connect %s success\r\n", __func__, __LINE__, name.c_str());
        return kResultSuccess;
      }
      if (result == Attempt::kMismatch || result == Attempt::kNoSocket) break;
      // Each failed try moves on to another host, which may be of the other kind; name, port and
      // url are replaced together. Without a next host the loop ends early.
      if (!next_host(&name, &port, &url)) break;
    }
  }
  if (result == Attempt::kNoSocket) {
    patch_log(kPatchLogError, kResultNoConnection, "%s:%d, socket create fail, errcode:%d\r\n", __func__,
              __LINE__, last_error);
    CloseSocket(client);
    return kResultNoConnection;
  }
  if (result == Attempt::kMismatch) {
    *server_version = version;
    // With version 0 in the client's header a mismatch is not logged, though it is still returned.
    if (client->header.version != 0)
      patch_log(kPatchLogError, 0, "%s:%d, version error, not consistant\r\n", __func__, __LINE__);
    // Keeps pack reads from taking bytes of another version. The connection is left open, as
    // ReconnectForDir switches the network on again and fetches the directory file over it.
    set_network_enabled(false);
    return kResultVersionMismatch;
  }
  patch_log(kPatchLogError, kResultNoConnection, "%s:%d, connect fail, errcode:%d\r\n", __func__, __LINE__,
            last_error);
  CloseSocket(client);
  return kResultNoConnection;
}

// Reads one range of the pack or the packblock, from the local file if it is open, else from the
// server. The network gives all or nothing: length or 0. A local read may return fewer bytes, so
// callers have to compare the result with length.
uint32_t client_read(PatchClient* client, void* buffer, uint32_t offset, uint32_t length, int which) {
  if (length == 0) return 0;
  platform::File& local = which == kWhichPackblock ? client->packblock : client->pack;
  // An open local file settles it: a failed read there returns 0 and does not turn to the server.
  if (local.valid()) {
    std::lock_guard<std::recursive_mutex> guard(which == kWhichPackblock ? client->packblock_lock
                                                                         : client->pack_lock);
    long long n = local.ReadAt(offset, buffer, length);
    return n < 0 ? 0 : static_cast<uint32_t>(n);
  }
  if (!network_enabled()) return 0;
  // Held from the request to the end of its reply. Replies carry no mark of the request they
  // belong to, so two threads sharing the socket would take each other's bytes.
  std::lock_guard<std::recursive_mutex> guard(client->socket_lock);
  uint32_t command = which == kWhichPackblock ? CMD_READ_PACKBLOCK : CMD_READ_PACK;
  if (!Connected(client) && !ReconnectForRead(client)) return 0;
  for (int attempt = 0;; ++attempt) {
    if (client->http) {
      if (client->http->GetRange(ServerFileName(which), offset, length, static_cast<uint8_t*>(buffer)))
        return length;
      LogHttpFailure(client, __func__, __LINE__);
    } else if (send_request(client->socket, command, length, offset) &&
               recvn(client->socket, buffer, length) == static_cast<long long>(length)) {
      return length;
    }
    if (attempt == 0) {
      // The failed reply may have left bytes in the connection, so the second attempt starts on a
      // new one; client_reconnect closes the old socket first.
      if (!ReconnectForRead(client)) return 0;
      continue;
    }
    // A late rest of this reply would otherwise be read as the start of the next one. The next
    // call finds no socket and connects anew.
    CloseSocket(client);
    if (network_enabled())
      patch_log(kPatchLogError, ReadFailureCode(client), "%s:%d, network timeout, errcode:%d\r\n", __func__,
                __LINE__, client->socket.error());
    return 0;
  }
}

// Fetches the directory file into base + ".dir" in at most two attempts, the second after a
// reconnect. Only network trouble sets retry; a local failure, such as a file that cannot be
// created, breaks out at once because another connection would not cure it. Returns 0 or -1 and
// does not check the content, which fetch_main_dir does.
int client_get_main(PatchClient* client, const char* base) {
  std::lock_guard<std::recursive_mutex> guard(client->socket_lock);
  const std::string path = DirFileName(base);
  bool ok = false;
  bool connected = Connected(client) || ReconnectForDir(client);
  for (int attempt = 0; connected && attempt < 2; ++attempt) {
    if (attempt == 1 && !ReconnectForDir(client)) break;
    bool retry = false;
    uint8_t length_bytes[4];
    LowSpeedMeter meter = ReplyMeter();  // the length and the file are one reply
    if (client->http) {
      int rc = GetDirFromRelease(client, path);
      if (rc == 0) {
        ok = true;
        break;
      }
      if (rc < 0) break;
      LogHttpFailure(client, __func__, __LINE__);
      retry = true;
    } else if (!send_request(client->socket, CMD_GET_DIR, 1, kNone)) {
      retry = true;
    } else if (recvn(client->socket, length_bytes, 4, &meter) != 4) {
      patch_log(kPatchLogNetwork, 0, "%s %s:%d,recv fail, errcode:%d\r\n", LocalClock().c_str(), __func__,
                __LINE__, client->socket.error());
      retry = true;
    } else if (Load32(length_bytes) > kMaxDirFileSize) {
      // Not a directory file: the connection is out of step, so it is made again.
      patch_log(kPatchLogNetwork, 0, "%s:%d,dir file length %u too large\r\n", __func__, __LINE__,
                Load32(length_bytes));
      retry = true;
    } else {
      uint32_t length = Load32(length_bytes);
      std::vector<uint8_t> data;
      // The length comes from the server, and even within the limit this memory may not be
      // available; that ends the fetch as a local failure.
      try {
        data.resize(length);
      } catch (const std::bad_alloc&) {
        break;
      }
      platform::File file =
          SysCreateFileA(path, platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
      if (!file.valid()) {
        patch_log(kPatchLogError, kResultOpenFile, "%s:%d, CreateFile fail,errcode:%d\r\n", __func__,
                  __LINE__, errno);
        break;
      }
      if (recvn(client->socket, data.data(), length, &meter) != static_cast<long long>(length)) {
        patch_log(kPatchLogNetwork, 0, "%s %s:%d,recv fail, errcode:%d\r\n", LocalClock().c_str(), __func__,
                  __LINE__, client->socket.error());
        // Closed first, then removed, so that no empty file is left under the directory file's
        // name.
        file.Close();
        platform::DeleteBeneath(path);
        retry = true;
      } else {
        bool written = file.Write(data.data(), data.size()) && file.Sync();
        written = file.Close() && written;
        if (!written) {
          patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\r\n", __func__,
                    __LINE__, errno);
          break;
        }
        ok = true;
        break;
      }
    }
    // After a first failed attempt the reconnect closes the socket; after the last one nothing
    // else would, and the connection may be out of step.
    if (retry && attempt == 1) CloseSocket(client);
  }
  if (!ok && final_code(0) == 0 && network_enabled())
    patch_log(kPatchLogError, ReadFailureCode(client), "%s:%d, network timeout, errcode:%d\r\n", __func__,
              __LINE__, client->socket.error());
  return ok ? 0 : -1;
}

// Downloads at most three times: once here and again after the first and second failed checksum,
// each download with its own reconnect inside. A file that fails the check is deleted, the last
// one included, so none is left for a later start to find.
Result fetch_main_dir(PatchClient* client, const char* base) {
  const std::string path = DirFileName(base);
  if (client_get_main(client, base) != 0) return kResultFetchDir;
  for (int check = 0; check < 3; ++check) {
    if (check_main_dir_crc(path.c_str()) == 1) return kResultSuccess;
    platform::DeleteBeneath(path);
    if (check == 2) break;
    if (client_get_main(client, base) != 0) return kResultFetchDir;
  }
  return kResultDirChecksum;
}

// Reads several pack ranges with one request and lays their bytes end to end in buffer, in the
// order of the ranges. Returns the total, 0 when there is nothing to fetch, and -1 on failure,
// when the buffer's content is of no use. The buffer is also where the request is built, so it
// must hold kBatchBufferSize bytes whatever the total.
long long client_read_blocks(PatchClient* client, const Range* ranges, uint32_t count, uint8_t* buffer) {
  if (!network_enabled()) return -1;
  uint64_t total = 0;
  uint32_t sent = 0;
  for (uint32_t i = 0; i < count; ++i) {
    total += ranges[i].length;
    // Empty ranges are left out of the request. With lengths 100, 0 and 50, sent is 2, total is
    // 150, the request has 16 bytes after its header, and the third range's bytes start at 100 in
    // the buffer.
    if (ranges[i].length != 0) ++sent;
  }
  if (count > kMaxBatchRanges || total > kBatchBufferSize) {
    patch_log(kPatchLogError, 0, "%s:%d, batch too large, count:%u,size:%llu\r\n", __func__, __LINE__, count,
              static_cast<unsigned long long>(total));
    return -1;
  }
  if (sent == 0) return 0;  // nothing to fetch

  std::lock_guard<std::recursive_mutex> guard(client->socket_lock);
  if (!Connected(client) && !ReconnectForRead(client)) return -1;
  const size_t request_size = kRequestHeaderSize + 8 * size_t{sent};
  for (int attempt = 0;; ++attempt) {
    if (client->http) {
      if (client->http->ReadRanges(kWhichPack, ranges, count, buffer, kBatchBufferSize) >= 0)
        return static_cast<long long>(total);
      LogHttpFailure(client, __func__, __LINE__);
      if (attempt == 0) {
        if (!ReconnectForRead(client)) return -1;
        continue;
      }
      if (network_enabled())
        patch_log(kPatchLogError, ReadFailureCode(client), "%s:%d, network timeout, errcode:%u\r\n", __func__,
                  __LINE__, 0u);
      return -1;
    }
    // Built again on each attempt, because the reply is received over it from the buffer's first
    // byte.
    EncodeHeader(buffer, CMD_READ_RANGES, sent, 0);
    uint8_t* pair = buffer + kRequestHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
      if (ranges[i].length == 0) continue;
      Store32(pair, ranges[i].offset);
      Store32(pair + 4, ranges[i].length);
      pair += 8;
    }
    // The whole request has to be sent before the first receive, which overwrites it.
    bool ok = SendAll(client->socket, buffer, request_size);
    uint8_t* reply = buffer;
    LowSpeedMeter meter = ReplyMeter();  // the ranges' bytes are one reply
    // The ranges arrive without anything between them, so each must be read to its exact length;
    // after a short one the loop stops, since the place of the next is no longer known.
    for (uint32_t i = 0; ok && i < count; ++i) {
      uint32_t length = ranges[i].length;
      if (length == 0) continue;
      ok = recvn(client->socket, reply, length, &meter) == static_cast<long long>(length);
      reply += length;
    }
    if (ok) return static_cast<long long>(total);
    if (attempt == 0) {
      if (!ReconnectForRead(client)) return -1;
      continue;
    }
    CloseSocket(client);
    if (network_enabled())
      patch_log(kPatchLogError, kResultNetworkTimeout, "%s:%d, network timeout, errcode:%u\r\n", __func__,
                __LINE__, static_cast<unsigned>(client->socket.error()));
    return -1;
  }
}

}  // namespace brimvale::patch
