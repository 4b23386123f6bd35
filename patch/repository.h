// The local repository: the record through which the engine works on one repository and its
// patch-server connection, and the operations that open, persist, walk and check it.
//
// Files live in the current directory (the game directory): B.dir (the published index),
// B.map (the local, mutable copy of the index), B.mapdata (item contents), B.pack and
// B.packblock (server-side content, opened when present). Repository paths use "\".
//
// Everything read from B.dir or B.map is treated as hostile: counts, sizes and offsets are
// checked before use, chains and runs are bounded, and names that would leave the game
// directory are refused.
//
// Thread-safety: a PatchClient is used by one worker thread; its five locks separate the kinds
// of access named below. The counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "patch/format.h"
#include "patch/session_params.h"
#include "patch/streams.h"
#include "platform/file.h"
#include "platform/socket.h"

namespace brimvale::patch {

class HttpRelease;

// Tables larger than this cannot come out of the decoder (kMaxChunks steps of 256 KiB), so a
// directory file that announces more is damaged.
inline constexpr uint64_t kMaxTableBytes = uint64_t{kMaxChunks} * (256u << 10);

// Offset of the block table in a map file.
inline constexpr uint64_t kMapBlocksOffset = kTreeAreaSize;

struct PatchClient {
  DirHeader header;
  std::vector<uint8_t> tree;              // kTreeAreaSize bytes while open, zero beyond the tree size
  std::vector<uint8_t> blocks;            // header.block_count * 17 bytes, or empty
  std::vector<uint8_t> levels;            // header.level_entry_count * 8 bytes, or empty
  uint8_t* level_index[kMaxLevels] = {};  // first entry of each level, inside `levels`

  platform::File map, mapdata, pack, packblock;  // invalid when not open

  std::recursive_mutex pack_lock;       // reads from the local pack
  std::recursive_mutex packblock_lock;  // reads from the local packblock
  std::recursive_mutex map_lock;        // writes to the map file
  std::recursive_mutex mapdata_lock;    // appends to the data file
  std::recursive_mutex socket_lock;     // request/response exchanges on the socket

  std::string base;  // repository base name, at most kMaxPath characters

  // The patch-server connection (owned by the protocol client); invalid when not connected.
  platform::Socket socket;
  std::vector<platform::SocketAddress> server_addresses;  // the current server's, tried in order
  // A release read from a web server instead (owned by the protocol client): set while the
  // current host is a URL; the folder it read from `current` stays for the session.
  std::shared_ptr<HttpRelease> http;
  std::string http_url;
  // The version the last greeting reported: the directory file fetched afterwards must carry it.
  uint32_t greeted_version = 0;

  std::atomic<uint32_t> bytes_to_fetch{0};
  std::atomic<uint32_t> bytes_fetched{0};  // kNone puts the download walk into counting mode
  std::atomic<uint32_t> compaction_total{0};
  std::atomic<uint32_t> compaction_done{0};

  PatchClient() = default;
  PatchClient(const PatchClient&) = delete;
  PatchClient& operator=(const PatchClient&) = delete;
};

// Opens a repository file; paths use "\" or "/" and count at most kMaxPath characters.
// Sharing, security, attributes and template of the original interface have no meaning here.
// Returns an invalid File on failure (errno set).
platform::File SysCreateFileA(std::string_view path, platform::Access access,
                              platform::Disposition disposition, unsigned mode = 0644);

// Whether the map file at path holds the whole tree area. Its bytes replace every byte of a
// decoded tree, so the tree is then read from it alone. *exists, when given, says whether it
// is there at all.
bool map_holds_tree(std::string_view path, bool* exists = nullptr);
// Prepares the record and loads B.dir into it, then opens B.pack and B.packblock for reading
// and writing when they exist. 0, or -1 when B.dir cannot be read, is damaged or does not
// decode; on failure the record is closed again. With tree_from_map the tree area is left
// empty for the caller, who fills all of it from the map file.
[[nodiscard]] int client_open(PatchClient* client, const char* base, bool tree_from_map = false);
// The loading step of client_open over an image of a directory file in memory (no pack files).
[[nodiscard]] int client_open_image(PatchClient* client, const uint8_t* image, size_t size);

// Opens the installed repository "main" for the session. 0, 19 (no usable main.dir), 33
// (main.dir damaged; the repository is removed), 31 or 34 (main.dir or main.map could not be
// read or checked; nothing is removed), 29 (a file cannot be opened or created), 30 (writing
// the new map file failed). On failure the record is closed. A map file that is not one of
// main.dir (map_mismatch) is built again from main.dir with every block to be fetched (the
// data file keeps its bytes): the session then installs afresh over what is on disk.
[[nodiscard]] Result client_open_with_map(PatchClient* client);

// The size of a map file of the directory file loaded into the record: the tree area and
// both tables at the header's counts.
uint64_t map_file_size(const PatchClient* client);
// Why the tables read from a map file of map_file_size bytes (over the directory file's) are
// not the local states of that directory file, or null when they can be: every chain of the
// tree must stay inside the tree area without looping, every block file's run must end inside
// the block table, the level table must hold the header's runs (the level index is built
// again from it), and every live item in the data file must lie inside its mapdata_size
// bytes. A map file never filled (a crash right after it was created) fails.
const char* map_mismatch(PatchClient* client, uint64_t mapdata_size);
// Marks every block of the block table to be fetched: a fresh map file knows nothing of the
// block files on disk, which may hold another version's bytes.
void require_every_block(PatchClient* client);

// Frees the tables and closes the four files. Leaves the socket alone. Safe to call twice.
void client_close(PatchClient* client);

// Deletes main.dir, main.map and main.mapdata: the next session installs afresh.
void delete_repository_files();

// Writes the node at offset (its whole length) to the map file at the same offset, under the
// map lock. 0, or -1 (also for a node that does not lie wholly inside the tree area).
[[nodiscard]] int client_update_item(PatchClient* client, uint32_t offset);
// Writes block entry index to the map file and flushes it (unless sync is false: the caller
// flushes the map once for many), under the map lock. 0 or -1.
[[nodiscard]] int client_update_block(PatchClient* client, uint32_t index, bool sync = true);

// Appends the chunks to the end of file, scrambling each in place first when asked, then
// flushes. Returns the offset at which the data starts; adds what was written to *written;
// sets *ok to 0 on any failure (and leaves it alone otherwise). The caller holds the lock
// that guards the file.
uint64_t _client_write(BufOutput* chunks, uint64_t* written, platform::File* file, int* ok, bool scramble);

// The directory checksum of a file: 0 with both values set, or -1 (failures are printed on
// standard output). A file shorter than 36 bytes gives -1.
[[nodiscard]] int main_dir_file_crc32(const char* path, uint32_t* computed, uint32_t* stored);
// 1 when both values could be read and are equal, else 0.
[[nodiscard]] int check_main_dir_crc(const char* path);

// The check of client_open_with_map, which must tell a damaged file from one it could not read.
// A missing file is no failure (a first installation) and prints nothing.
enum class DirCheck { kValid, kMissing, kDamaged, kUnreadable, kNoMemory };
[[nodiscard]] DirCheck check_dir_file(const char* path);

// A tree walk. The callback gets the file name (with the walk's prefix, "\"-separated) and the
// node's offset; a nonzero result ends the whole walk with that result.
struct WalkContext {
  PatchClient* client = nullptr;
  std::function<int(PatchClient* client, const char* name, uint32_t offset)> callback;
  bool recursive = false;
};
// Visits the nodes from start (kNone: offset 0, or the first child of the directory named by
// prefix) along sibling links; directories are walked pre-order when recursive and are not
// passed to the callback; vacant nodes are skipped. Returns 0, the first nonzero callback
// result, or -1 when the tree is damaged (a chain that loops or leaves the tree area). Nodes
// with a name that would leave the game directory are skipped with a log line.
[[nodiscard]] int walk_tree(WalkContext* context, const char* prefix, uint32_t start = kNone);

// Offset of the directory node named by path ("\" or "/" separated, ASCII case-insensitive),
// or kNone.
uint32_t find_dir(const PatchClient* client, std::string_view path);

// The item's path relative to the game directory ("dir\sub\name.ext"). 0, or -1 with a log
// line when a node is damaged, a name would leave the game directory, or the path exceeds
// kMaxPath characters.
[[nodiscard]] int item_full_path(const PatchClient* client, uint32_t offset, std::string* path);

// --- Checked access for the engine's other parts ---

// Length of the node at offset (22 + name length for a directory, 51 + name length otherwise)
// when it lies wholly inside the tree area with its name terminated there; else 0.
size_t node_length(const PatchClient* client, uint32_t offset);
// The node at offset when node_length is nonzero; else null.
uint8_t* node_at(PatchClient* client, uint32_t offset);
const uint8_t* node_at(const PatchClient* client, uint32_t offset);
// The node's name (the bytes up to its NUL); the node must come from node_at.
std::string_view node_name(const uint8_t* node);
// The item's file name: its name and the extension of its code.
std::string item_file_name(const uint8_t* node);
// A path component that stays inside its directory and that the publisher would store: not
// empty, not "." or "..", without "/", "\", NUL or another control character, valid UTF-8.
bool is_safe_name(std::string_view name);

// Block entry index, or null when it is outside the table.
uint8_t* block_at(PatchClient* client, uint32_t index);
// The run of block entries starting at first: *count entries before its end entry. false when
// first is outside the table or the run has no end entry inside it.
[[nodiscard]] bool block_run(const PatchClient* client, uint32_t first, uint32_t* count);

}  // namespace brimvale::patch
