// The patch-server protocol client: the greeting, the directory file, single and batched
// range reads of the server's pack and packblock, keep-alives, and the choice among servers.
//
// The wire itself is in wire.h. Replies come from outside and are bounded before use.
//
// Thread-safety: exchanges on a PatchClient's socket run under its socket lock; the
// network-enabled flag and the time-outs are process-wide atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patch/session_params.h"
#include "patch/wire.h"
#include "platform/socket.h"

namespace brimvale::patch {

struct PatchClient;
class LowSpeedMeter;

inline constexpr size_t kBatchBufferSize = 256 * 1024;  // request, then reply, of a batch
// A directory file holds at most a 2,048,000-byte tree and tables the decoder can produce;
// a reply announcing more is not a directory file.
inline constexpr uint32_t kMaxDirFileSize = 64u << 20;
inline constexpr int kMaxReceiveTimeouts = 5;  // per recvn call

// Which server file a read addresses.
inline constexpr int kWhichPack = 0;
inline constexpr int kWhichPackblock = 1;

// Time-outs of the protocol's sockets. The defaults are the protocol's; tests shorten them
// through set_network_timeouts only.
struct NetworkTimeouts {
  uint32_t receive_ms = 20000;       // session socket
  uint32_t send_ms = 30000;          // session socket (also the connect deadline)
  uint32_t probe_receive_ms = 2000;  // speed-test probes
  // The low-speed rule: a reply that moves fewer bytes a second than this over a whole
  // window fails like a receive time-out (0 for either: no rule).
  uint32_t low_speed_bytes_per_second = 1024;
  uint32_t low_speed_window_ms = 30000;
};
void set_network_timeouts(const NetworkTimeouts& timeouts);
NetworkTimeouts network_timeouts();

// Extra CA certificates (a PEM file) trusted for https:// release URLs beside the system's
// store; empty for none. Set before a session starts.
void set_http_ca_file(std::string path);
std::string http_ca_file();

// Set when a session starts, cleared when the server's version differs from the local one;
// while clear every read fails at once without touching the network.
void set_network_enabled(bool enabled);
bool network_enabled();

// One range of a CMD_READ_RANGES request.
struct Range {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// Resolves host and port into its addresses of either family, tried in the resolver's order.
// Returns the resolver's result, 0 on success; on failure *addresses is left alone.
int resolve_host(const char* host, uint32_t port, std::vector<platform::SocketAddress>* addresses);

// How connect_first ended.
enum class ConnectOutcome { kConnected, kFailed, kNoSocket };

// Connects *socket to the first of addresses that accepts within timeout_ms each (0: the
// system's limit). prepare sets up each new socket before its connect; its false abandons
// the connection. kNoSocket when no socket could be made (or prepare refused one); *error
// gets the system's error number of the last failure.
[[nodiscard]] ConnectOutcome connect_first(const std::vector<platform::SocketAddress>& addresses,
                                           uint32_t timeout_ms,
                                           const std::function<bool(platform::Socket&)>& prepare,
                                           platform::Socket* socket, int* error);

// Connects the client (closing any current socket), greets the server and compares its
// version with the client's header. 0 when connected with equal versions; 37 when connected
// with another version (kept connected, network-enabled flag cleared); 27 when no connection
// could be made (logged with that code). *server_version gets the greeting's version.
// first_host: start from the best host of the table; else rotate from the current one, or
// retry the address already in the client when there is no host to rotate to.
[[nodiscard]] Result client_reconnect(PatchClient* client, bool first_host, uint32_t* server_version);

// Receives length bytes, paced by the download rate limit (rate_limit.h). Returns length,
// fewer when the peer closed, the socket was interrupted or a stop came during a pacing wait,
// five receive time-outs (each answered with a keep-alive) ran out or the low-speed rule
// failed the reply, or -1 on another receive error. meter: the reply's meter when the reply
// comes in several pieces; null measures this call alone.
[[nodiscard]] long long recvn(platform::Socket& socket, void* buffer, size_t length,
                              LowSpeedMeter* meter = nullptr);

// Sends a CMD_KEEPALIVE header. 0 when all 12 bytes went out, -1 otherwise.
[[nodiscard]] int send_keepalive(platform::Socket& socket);

// Sends a request header, repeating partial sends. true when all 12 bytes went out.
[[nodiscard]] bool send_request(platform::Socket& socket, uint32_t command, uint32_t first, uint32_t second);

// Whether a directory file of this version may come from the connection's server: the
// version its last greeting reported. A mismatch is logged with code 37 (a server whose
// greeting and directory file disagree is serving two versions at once).
[[nodiscard]] bool directory_file_matches_greeting(PatchClient* client, uint32_t version);

// Closes the client's socket if there is one.
void client_disconnect(PatchClient* client);
// client_close (repository.h), then client_disconnect: nothing of the record stays open.
void client_close_all(PatchClient* client);

// Reads length bytes at offset of the pack (kWhichPack) or packblock (kWhichPackblock): from
// the client's local copy when it has one open (returns what was read), else from the server
// with one retry after a reconnect. Returns length on success, 0 on failure or for length 0.
[[nodiscard]] uint32_t client_read(PatchClient* client, void* buffer, uint32_t offset, uint32_t length,
                                   int which);

// Fetches the server's directory file into base + ".dir" (replacing it). 0 or -1; a reply that
// breaks off or announces more than kMaxDirFileSize leaves no file behind.
[[nodiscard]] int client_get_main(PatchClient* client, const char* base);

// client_get_main, then the checksum, fetching again up to three checks in all.
// 0, 10 (fetch failed) or 33 (the copy failed its checksum three times; removed).
[[nodiscard]] Result fetch_main_dir(PatchClient* client, const char* base);

// Reads the ranges in one CMD_READ_RANGES request; the request is built in buffer and the
// reply lands there, ranges back to back. buffer holds kBatchBufferSize bytes. Ranges of
// length 0 are not sent; a batch that asks for no bytes succeeds without a request.
// Returns the total length (>= 0) on success, -1 on failure (also for more than
// kMaxBatchRanges ranges or more than kBatchBufferSize bytes).
[[nodiscard]] long long client_read_blocks(PatchClient* client, const Range* ranges, uint32_t count,
                                           uint8_t* buffer);

// The process-wide batch buffer (kBatchBufferSize bytes), used under the socket lock.
uint8_t* batch_buffer();

}  // namespace brimvale::patch
