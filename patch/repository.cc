/*
 * Opens a game's patch repository and keeps its local states on disk. The directory file main.dir
 * is checked, then decoded into three tables of a PatchClient record: a tree of nodes linked by
 * byte offsets, a block table and a level table. main.map holds the same tables back to back with
 * the local states in them; a session reads it over the decoded tables, or builds it again when it
 * does not fit. Later changes are made in memory first, then copied to the same place in the map
 * by the client_update functions. Offsets and indexes read from these files are untrusted until
 * node_at, block_at or block_run accepts them.
 */
#include "patch/repository.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/patch_log.h"
#include "core/utf8.h"
#include "patch/names.h"
#include "patch/scope_guard.h"
#include "patch/session_params.h"
#include "platform/beneath.h"

namespace brimvale::patch {
namespace {

constexpr size_t kCrcPiece = 0xA0000;  // 640 KiB
// Caps the steps find_dir takes along one chain, so that a chain linked back to itself ends there
// too, without a table of visited nodes.
constexpr uint32_t kMaxNodes = kTreeAreaSize / dir_node::kFixedSize + 1;

bool IsDirectory(const uint8_t* node) { return node[0] == kKindDirectory; }

void Damaged(const char* function, int line, const char* what, uint64_t value) {
  patch_log(kPatchLogError, 0, "%s:%d, damaged dir file: %s %llu, errcode:%d\r\n", function, line, what,
            static_cast<unsigned long long>(value), 0);
}

// Reads exactly size bytes of the image or file at offset.
bool ReadSpan(const uint8_t* memory, platform::File* file, uint64_t offset, void* out, size_t size) {
  // The image is not bounds-checked here: the caller must have compared offset + size with the
  // image size, as LoadDir does before it reads the header.
  if (memory) {
    std::memcpy(out, memory + offset, size);
    return true;
  }
  long long got = file->ReadAt(offset, out, size);
  if (got != static_cast<long long>(size)) {
    // A short read is no system error and leaves errno alone, so EIO is set to keep the log line
    // and the caller from showing a stale value.
    if (got >= 0) errno = EIO;
    patch_log(kPatchLogError, 0, "%s:%d,ReadFile, errcode:%d\r\n", __func__, __LINE__, errno);
    return false;
  }
  return true;
}

// Decodes one stream of the directory file at [offset, offset + stream_size) into out, which
// must end up exactly expected bytes long.
bool DecodeTable(const uint8_t* memory, platform::File* file, uint64_t offset, uint32_t stream_size,
                 uint64_t expected, uint8_t* out) {
  // A file is read from its current position, so it has to be moved to the stream first; an image
  // is addressed by pointer instead.
  if (file && !file->Seek(static_cast<int64_t>(offset), platform::Whence::kBegin)) return false;
  FileReader reader = make_file_reader(memory ? memory + offset : nullptr, file, stream_size);
  BufOutput writer;
  if (open_buf_output(&writer) != 0) return false;
  // The total is compared as well because a stream that ends early would leave the tail of out
  // unwritten. Nothing is copied to out unless the length is exact, which also keeps gather_chunks
  // inside the caller's buffer.
  if (decode_stream(&reader, &writer, expected) != 0 || writer.total != expected) return false;
  gather_chunks(&writer, out);
  return true;
}

// Builds the index of the first entry of each level; every one of the level count runs must
// end inside the table.
bool BuildLevelIndex(PatchClient* client) {
  // A run ends with an entry whose second 32-bit word is kNone. With 6 entries, 2 levels and end
  // marks at entries 2 and 5, level 0 starts at entry 0 and level 1 at entry 3. A third level
  // would find entry 6 >= count and fail. The stored pointers aim into client->levels, so resizing
  // that table makes them stale.
  const uint32_t count = client->header.level_entry_count;
  uint32_t entry = 0;
  for (uint32_t level = 0; level < client->header.level_count; ++level) {
    if (entry >= count) return false;
    client->level_index[level] = client->levels.data() + uint64_t{entry} * kLevelEntrySize;
    while (entry < count && Load32(client->levels.data() + uint64_t{entry} * kLevelEntrySize + 4) != kNone) {
      ++entry;
    }
    if (entry == count) return false;
    ++entry;
  }
  return true;
}

// Loads a directory file (header and streams) from memory or from file into a prepared record.
int LoadDir(PatchClient* client, const uint8_t* memory, platform::File* file, uint64_t file_size,
            bool decode_tree = true) {
  if (file_size < kDirHeaderSize) {
    Damaged(__func__, __LINE__, "file size", file_size);
    return -1;
  }
  uint8_t raw[kDirHeaderSize];
  if (!ReadSpan(memory, file, 0, raw, sizeof raw)) return -1;
  DirHeader& h = client->header;
  h = DirHeader::Parse(raw);

  // Widened to 64 bits before multiplying and adding, so that large counts in a damaged header
  // cannot wrap round and slip under the limits below.
  const uint64_t block_bytes = uint64_t{h.block_count} * kBlockEntrySize;
  const uint64_t level_bytes = uint64_t{h.level_entry_count} * kLevelEntrySize;
  const uint64_t streams = uint64_t{h.tree_stream_size} + h.block_stream_size + h.level_stream_size;
  // The tree is decoded straight into the fixed buffer of kTreeAreaSize bytes that Prepare made; a
  // larger size would run past its end.
  if (h.tree_size > kTreeAreaSize) {
    Damaged(__func__, __LINE__, "tree size", h.tree_size);
    return -1;
  }
  // BuildLevelIndex writes one level_index slot per level, so this bound has to hold before it
  // runs.
  if (h.level_count > kMaxLevels) {
    Damaged(__func__, __LINE__, "level count", h.level_count);
    return -1;
  }
  if (block_bytes > kMaxTableBytes || level_bytes > kMaxTableBytes) {
    Damaged(__func__, __LINE__, "table size", block_bytes > level_bytes ? block_bytes : level_bytes);
    return -1;
  }
  // Keeps all three streams inside the file. For an image this is the bound that matters, since
  // DecodeTable turns offsets into pointers without looking at the image size.
  if (kDirHeaderSize + streams > file_size) {
    Damaged(__func__, __LINE__, "stream sizes", streams);
    return -1;
  }

  uint64_t offset = kDirHeaderSize;
  // When decode_tree is false the tree stays zero-filled and must be read from the map file before
  // anyone uses it.
  if (decode_tree &&
      !DecodeTable(memory, file, offset, h.tree_stream_size, h.tree_size, client->tree.data())) {
    Damaged(__func__, __LINE__, "tree stream", h.tree_stream_size);
    return -1;
  }
  // The streams lie one after another behind the header: tree, blocks, levels. The offset moves on
  // even when the tree was not decoded, or the block table would be read from the tree's bytes.
  offset += h.tree_stream_size;

  // A table of the stated count exists even without a stream (zero-filled): the map file's
  // layout and every later reader count on it.
  client->blocks.assign(block_bytes, 0);
  if (h.block_stream_size != 0) {
    if (!DecodeTable(memory, file, offset, h.block_stream_size, block_bytes, client->blocks.data())) {
      Damaged(__func__, __LINE__, "block stream", h.block_stream_size);
      return -1;
    }
    offset += h.block_stream_size;
  }

  client->levels.assign(level_bytes, 0);
  // Without a level stream the index keeps the null entries that client_close gave it, and the
  // zero-filled table is not checked for runs.
  if (h.level_stream_size != 0) {
    if (!DecodeTable(memory, file, offset, h.level_stream_size, level_bytes, client->levels.data())) {
      Damaged(__func__, __LINE__, "level stream", h.level_stream_size);
      return -1;
    }
    if (!BuildLevelIndex(client)) {
      Damaged(__func__, __LINE__, "level runs", h.level_count);
      return -1;
    }
  }
  return 0;
}

// Makes a record ready for LoadDir, whatever it held before. The tree always gets the full
// kTreeAreaSize, even for a smaller tree_size: node_length refuses a tree of another size, and the
// block table's place in the map file depends on it.
bool Prepare(PatchClient* client, const char* base) {
  client_close(client);
  client->header = DirHeader();
  if (!base || Utf8Length(base) > kMaxPath) return false;
  client->base = base;
  client->tree.assign(kTreeAreaSize, 0);
  return true;
}

// An absent file is not a failure: the handle just stays as it was, which after Prepare means
// closed.
void OpenIfPresent(platform::File* file, const std::string& path) {
  if (platform::FileExistsBeneath(path)) {
    *file = SysCreateFileA(path, platform::Access::kReadWrite, platform::Disposition::kOpenExisting);
  }
}

// The checksum of a directory file, telling the reasons of failure apart.
DirCheck ComputeDirCrc(const char* path, uint32_t* computed, uint32_t* stored, bool* complete = nullptr,
                       bool quiet_when_missing = false) {
  // Reported under the name of the interface that callers and readers of the output know.
  static constexpr const char* kFunction = "main_dir_file_crc32";
  platform::File file = SysCreateFileA(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) {
    int error = errno;
    // errno was copied first because printf may change it. A quiet miss is still reported to the
    // caller as kMissing; only the output is dropped.
    if (error == ENOENT && quiet_when_missing) return DirCheck::kMissing;
    std::printf("%s:%d,fopen file: %s,errno: %d,errstr: %s\r\n", kFunction, __LINE__, path, error,
                std::strerror(error));
    return error == ENOENT ? DirCheck::kMissing : DirCheck::kUnreadable;
  }
  uint64_t size = 0;
  if (!file.Size(&size)) {
    int error = errno;
    std::printf("%s:%d,fread file: %s,errno: %d,errstr: %s\r\n", kFunction, __LINE__, path, error,
                std::strerror(error));
    return DirCheck::kUnreadable;
  }
  // The first 32 bytes are covered by the checksum and the next 4 hold it.
  uint8_t head[36];
  // The value -2 marks a file too short to try, so that it ends up as kDamaged below and not as
  // the read error that -1 stands for.
  long long got = size < 36 ? -2 : file.Read(head, sizeof head);
  if (got != static_cast<long long>(sizeof head)) {
    int error = got == -1 ? errno : 0;
    std::printf("%s:%d,fread file: %s,errno: %d,errstr: %s\r\n", kFunction, __LINE__, path, error,
                std::strerror(error));
    // Shorter than a checksum can be: damaged. Anything else: the file could not be read.
    return got == -1 ? DirCheck::kUnreadable : DirCheck::kDamaged;
  }
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kCrcPiece]);
  if (!piece) return DirCheck::kNoMemory;
  // The 4 stored bytes are left out of the sum, which goes on at byte 36. For a file of 700,000
  // bytes, left starts at 699,964 and the loop reads a piece of 655,360 and one of 44,604.
  uint32_t crc = dir_crc_update(kCrcStart, head, 32);
  uint64_t left = size - 36;
  while (left > 0) {
    size_t n = left < kCrcPiece ? static_cast<size_t>(left) : kCrcPiece;
    got = file.Read(piece.get(), n);
    // The size was known, so a short read means that the file changed or could not be read. It
    // counts as unreadable and not as damaged, because client_open_with_map deletes the repository
    // for a damaged file.
    if (got != static_cast<long long>(n)) {
      int error = got < 0 ? errno : EIO;
      std::printf("%s:%d,fread file: %s,errno: %d,errstr: %s\r\n", kFunction, __LINE__, path, error,
                  std::strerror(error));
      return DirCheck::kUnreadable;
    }
    crc = dir_crc_update(crc, piece.get(), n);
    left -= n;
  }
  *computed = crc;
  *stored = Load32(head + 32);
  // Set on a mismatch too: it says that both values were computed, not that they agree.
  if (complete) *complete = true;
  return *computed == *stored ? DirCheck::kValid : DirCheck::kDamaged;
}

// Shared by all levels of one walk. visited has one flag for each byte offset of the tree area, so
// a link back to an ancestor or into another chain is caught as well as a loop within one chain.
struct WalkState {
  WalkContext* context;
  std::vector<bool> visited;
};

bool NameFitsPath(const std::string& path) { return Utf8Length(path) <= kMaxPath; }

// Visits the siblings from start on and goes down into a directory before its next sibling. It
// returns -1 for a broken link or loop, and otherwise the first non-zero result of the callback,
// which ends the whole walk. The recursion depth is bounded because each level lengthens the path
// by a separator and a name, and a path over kMaxPath is not entered.
int WalkChain(WalkState& state, const std::string& prefix, uint32_t start) {
  PatchClient* client = state.context->client;
  for (uint32_t offset = start; offset != kNone;) {
    const uint8_t* node = node_at(client, offset);
    if (!node) {
      patch_log(kPatchLogError, 0, "%s:%d, bad node offset:%u, errcode:%d\r\n", __func__, __LINE__, offset,
                0);
      return -1;
    }
    if (state.visited[offset]) {
      patch_log(kPatchLogError, 0, "%s:%d, node chain loops at:%u, errcode:%d\r\n", __func__, __LINE__,
                offset, 0);
      return -1;
    }
    state.visited[offset] = true;
    const uint8_t kind = node[0];
    // A vacant node has nothing to report, but it is still a link of the chain. The next link is
    // read at dir_node::kNext for every kind of node, so both layouts must keep it at that place.
    if (kind == kKindVacant) {
      offset = Load32(node + dir_node::kNext);
      continue;
    }
    const std::string_view name = node_name(node);
    std::string file = IsDirectory(node) ? std::string(name) : item_file_name(node);
    std::string path = prefix.empty() ? file : prefix + "\\" + file;
    // Both forms are checked because the file name has the extension added. A refused node is
    // logged and skipped with everything below it, while the walk goes on with its siblings and
    // can still return 0.
    if (!is_safe_name(name) || !is_safe_name(file) || !NameFitsPath(path)) {
      const std::string shown = refuse_name(prefix, file);
      patch_log(kPatchLogError, 0, "%s:%d, refuse path of node:%u, name:%s, errcode:%d\r\n", __func__,
                __LINE__, offset, shown.c_str(), 0);
    } else if (IsDirectory(node)) {
      const uint32_t child = Load32(node + dir_node::kFirstChild);
      if (state.context->recursive && child != kNone) {
        int rc = WalkChain(state, path, child);
        if (rc != 0) return rc;
      }
    } else {
      int rc = state.context->callback ? state.context->callback(client, path.c_str(), offset) : 0;
      if (rc != 0) return rc;
    }
    // Read after the callback: it may have rewritten the node.
    node = node_at(client, offset);
    if (!node) return -1;
    offset = Load32(node + dir_node::kNext);
  }
  return 0;
}

// Writes the tables as loaded from the directory file to the new, empty map file.
Result WriteMap(PatchClient* client) {
  // The order is the map's layout: the tree area at offset 0, the blocks at kMapBlocksOffset, the
  // levels right behind them. ReadMap and the client_update functions compute their offsets from
  // it.
  bool written = client->map.Write(client->tree.data(), client->tree.size()) &&
                 client->map.Write(client->blocks.data(), client->blocks.size()) &&
                 client->map.Write(client->levels.data(), client->levels.size());
  // The first of the session's large writes, where a full disk shows: named for the player.
  if (!written) {
    platform::NoteWriteFailure("main.map", errno);
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
  } else if (!client->map.Sync()) {
    platform::NoteWriteFailure("main.map", errno);
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", __func__,
              __LINE__, errno);
    written = false;
  }
  // Reached by both failures, a write that broke off and a sync that failed; the handle is closed
  // before the file is deleted.
  if (!written) {
    // A partial map would be taken for the local states next time.
    client->map.Close();
    platform::DeleteBeneath("main.map");
    return kResultWriteFile;
  }
  // The map is written and synced; a failed folder sync only leaves its entry to the system.
  (void)platform::SyncDirectoryOfBeneath("main.map");
  return kResultSuccess;
}

// Reads the local states from the open map file over the tables loaded from the directory
// file. 0 with *mismatch set when the map file is not one of that directory file (see
// map_mismatch), or kResultReadFile.
Result ReadMap(PatchClient* client, const char** mismatch) {
  uint64_t size = 0;
  if (!client->map.Size(&size)) {
    patch_log(kPatchLogError, kResultReadFile, "%s:%d,GetFileSize fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
    return kResultReadFile;
  }
  // Sized from the open file: a look taken before it was opened may be out of date.
  if (size != map_file_size(client)) {
    *mismatch = "its size";
    return kResultSuccess;
  }
  // A read that comes back short counts as failed too, since the rest of the table would still
  // hold the directory file's values.
  auto read = [client](uint64_t offset, std::vector<uint8_t>& table) {
    return client->map.ReadAt(offset, table.data(), table.size()) == static_cast<long long>(table.size());
  };
  // The tables keep the sizes that LoadDir gave them from the header, and the size check above
  // makes the reads cover the map exactly. They go into the existing buffers, so pointers into
  // those stay valid, but from here on the directory file's own states are gone from memory.
  if (!read(0, client->tree) || !read(kMapBlocksOffset, client->blocks) ||
      !read(kMapBlocksOffset + client->blocks.size(), client->levels)) {
    // Not known to be damaged: keep the repository for the next attempt.
    patch_log(kPatchLogError, kResultReadFile, "%s:%d,ReadFile fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
    return kResultReadFile;
  }
  // main.mapdata must already be open: map_mismatch needs its size to tell whether the items'
  // stored ranges exist.
  uint64_t mapdata_size = 0;
  if (!client->mapdata.Size(&mapdata_size)) {
    patch_log(kPatchLogError, kResultReadFile, "%s:%d,GetFileSize fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
    return kResultReadFile;
  }
  *mismatch = map_mismatch(client, mapdata_size);
  return kResultSuccess;
}

// Builds the map file again from the directory file, as a first installation does. The data
// file keeps its bytes: it is only ever appended to, and what nothing points into any more
// waits for compaction, as replaced contents do.
Result RebuildMap(PatchClient* client, const char* mismatch) {
  patch_log(kPatchLogInfo, 0, "%s:%d, main.map does not match main.dir (%s): building it again\r\n", __func__,
            __LINE__, mismatch);
  // The tables have to be loaded afresh, because ReadMap may have overwritten them with the
  // unusable map. Opening also closes the record's map and data files, which is why both are
  // opened again below.
  if (client_open(client, "main") != 0) {
    patch_log(kPatchLogError, 0, "%s:%d, client_open fail,maybe dir file not exist, errcode:%d\r\n", __func__,
              __LINE__, errno);
    delete_repository_files();
    return kResultNoMainDir;
  }
  // kCreateAlways empties the old map, as WriteMap needs, while main.mapdata further down is
  // opened with kOpenAlways and so keeps its bytes.
  client->map =
      SysCreateFileA("main.map", platform::Access::kReadWrite, platform::Disposition::kCreateAlways);
  if (!client->map.valid()) {
    patch_log(kPatchLogError, 0, "%s:%d, CreateFile fail,maybe map file is used by others, errcode:%d\r\n",
              __func__, __LINE__, errno);
    return kResultOpenFile;
  }
  // The block files on disk may hold any version's bytes now.
  require_every_block(client);
  // Has to come after require_every_block, so that the changed block states reach the file and not
  // just memory.
  const Result rc = WriteMap(client);
  if (rc != kResultSuccess) return rc;
  client->mapdata =
      SysCreateFileA("main.mapdata", platform::Access::kReadWrite, platform::Disposition::kOpenAlways);
  if (!client->mapdata.valid()) {
    patch_log(kPatchLogError, 0,
              "%s:%d, CreateFile fail,maybe the mapdata file is used by others, errcode:%d\r\n", __func__,
              __LINE__, errno);
    return kResultOpenFile;
  }
  return kResultSuccess;
}

}  // namespace

// Refuses a path over kMaxPath before the file system is asked, and reports it like a failed open:
// an invalid file with errno set, so callers need one check for both.
platform::File SysCreateFileA(std::string_view path, platform::Access access,
                              platform::Disposition disposition, unsigned mode) {
  if (Utf8Length(path) > kMaxPath) {
    errno = ENAMETOOLONG;
    return platform::File();
  }
  return platform::OpenBeneath(path, access, disposition, mode);
}

// Tells two things apart: whether the map exists and whether it is long enough to hold the tree. A
// map cut short exists but gives false, so client_open_with_map decodes the tree from main.dir,
// still opens that map, and ReadMap then finds the wrong size and has it rebuilt.
bool map_holds_tree(std::string_view path, bool* exists) {
  uint64_t size = 0;
  const bool found = platform::FileSizeBeneath(path, &size);
  if (exists) *exists = found;
  return found && size >= kMapBlocksOffset;
}

// Right only once LoadDir has sized the block and level tables, because the expected length
// follows from the counts in main.dir.
uint64_t map_file_size(const PatchClient* client) {
  return kMapBlocksOffset + client->blocks.size() + client->levels.size();
}

// Returns a phrase for the log that names the first thing that does not fit, or null when the map
// can be used. The phrases are string literals, so they outlive the record's closing in
// RebuildMap. As a side effect the level index is built anew from the current level table.
const char* map_mismatch(PatchClient* client, uint64_t mapdata_size) {
  // The level table is carried, not interpreted, but its runs must still be there.
  if (client->header.level_stream_size != 0 && !BuildLevelIndex(client)) return "its level table";
  if (client->header.tree_size == 0) return nullptr;
  std::vector<bool> seen(kTreeAreaSize, false);
  // Directories wait on this stack in place of recursion, so deep nesting in a damaged map cannot
  // exhaust the call stack. Offset 0 is the first node of the root chain.
  std::vector<uint32_t> chains{0};
  while (!chains.empty()) {
    uint32_t offset = chains.back();
    chains.pop_back();
    while (offset != kNone) {
      const uint8_t* node = node_at(client, offset);
      // A node may be reached once only. A second visit means a loop or two parents sharing a
      // chain, and following it might never end.
      if (!node || seen[offset]) return "the links of its tree";
      seen[offset] = true;
      if (IsDirectory(node)) {
        const uint32_t child = Load32(node + dir_node::kFirstChild);
        if (child != kNone) chains.push_back(child);
      } else if (node[0] != kKindVacant && !(node[item_node::kFlags] & MY_FLAG_DELETED)) {
        const uint32_t location = Load32(node + item_node::kLocation);
        uint32_t count = 0;
        // An item at location 1000 with size 500 needs 1500 bytes, so a data file of 1400 bytes is
        // a mismatch and one of 1500 is not. The sum is made in 64 bits because two 32-bit values
        // could wrap.
        if (item_state(node) == MY_STATE_MAPDATA &&
            uint64_t{location} + Load32(node + item_node::kSize) > mapdata_size)
          return "an item beyond the end of main.mapdata";
        if (item_state(node) == MY_STATE_BLOCKS && !block_run(client, location, &count))
          return "the block run of a block file";
      }
      offset = Load32(node + dir_node::kNext);
    }
  }
  return nullptr;
}

// Replaces the state of each block entry except the end marks. Those must stay, because block_run
// finds the length of a block file's run by them. The change is in memory until the table is
// written to the map.
void require_every_block(PatchClient* client) {
  for (size_t at = 0; at + kBlockEntrySize <= client->blocks.size(); at += kBlockEntrySize) {
    uint8_t& state = client->blocks[at + block_entry::kState];
    if (state != MY_STATE_BLOCK_END) state = MY_STATE_BLOCKS | MY_FLAG_REQUIRED;
  }
}

// Loads base.dir and opens the pack files if they are there. With tree_from_map set, the tree is
// left zero-filled and the caller must fill it from the map, as client_open_with_map does. Returns
// 0, or -1 with the record closed.
int client_open(PatchClient* client, const char* base, bool tree_from_map) {
  // A failure leaves the record closed; the directory file closes itself.
  ScopeGuard close_on_failure([client] { client_close(client); });
  if (!Prepare(client, base)) return -1;
  const std::string dir_path = client->base + ".dir";
  platform::File dir =
      SysCreateFileA(dir_path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!dir.valid() || !dir.Size(&size) || LoadDir(client, nullptr, &dir, size, !tree_from_map) != 0)
    return -1;
  dir.Close();
  OpenIfPresent(&client->pack, client->base + ".pack");
  OpenIfPresent(&client->packblock, client->base + ".packblock");
  close_on_failure.Dismiss();
  return 0;
}

// Nothing on disk is opened, and the tables are decoded into the record's own buffers. The base
// name is a placeholder that no file is opened by here.
int client_open_image(PatchClient* client, const uint8_t* image, size_t size) {
  if (!Prepare(client, "image") || LoadDir(client, image, nullptr, size) != 0) {
    client_close(client);
    return -1;
  }
  return 0;
}

// Opens the repository for a session in a fixed order: check main.dir, load it, open the data
// file, then read or create the map. A missing or damaged main.dir deletes the three repository
// files, so the next attempt starts like a first installation; a read or memory failure leaves
// them alone, as it says nothing about their content.
Result client_open_with_map(PatchClient* client) {
  switch (check_dir_file("main.dir")) {
    case DirCheck::kValid: break;
    case DirCheck::kMissing: delete_repository_files(); return kResultNoMainDir;
    case DirCheck::kDamaged:
      patch_log(kPatchLogError, kResultDirChecksum,
                "%s:%d, check_main_dir_crc fail,crc error, errcode:%d\r\n", __func__, __LINE__, 0);
      delete_repository_files();
      return kResultDirChecksum;
    case DirCheck::kUnreadable:
      // Not known to be damaged: keep the repository for the next attempt.
      patch_log(kPatchLogError, kResultReadFile, "%s:%d, check_main_dir_crc fail,read error, errcode:%d\r\n",
                __func__, __LINE__, errno);
      return kResultReadFile;
    case DirCheck::kNoMemory:
      patch_log(kPatchLogError, kResultNoMemory, "%s:%d, check_main_dir_crc fail,mem_malloc, errcode:%d\r\n",
                __func__, __LINE__, errno);
      return kResultNoMemory;
  }

  // Decoding main.dir's tree is most of a session with nothing to patch; a map file that
  // holds the whole tree area makes it unneeded.
  bool map_exists = false;
  const bool tree_from_map = map_holds_tree("main.map", &map_exists);
  if (client_open(client, "main", tree_from_map) != 0) {
    patch_log(kPatchLogError, 0, "%s:%d, client_open fail,maybe dir file not exist, errcode:%d\r\n", __func__,
              __LINE__, errno);
    delete_repository_files();
    return kResultNoMainDir;
  }
  // From here on a failure closes the record again.
  ScopeGuard close_on_failure([client] { client_close(client); });

  // Opened before the map is read because ReadMap checks the items against this file's size. A
  // data file that is not there yet is created empty.
  client->mapdata =
      SysCreateFileA("main.mapdata", platform::Access::kReadWrite, platform::Disposition::kOpenAlways);
  if (!client->mapdata.valid()) {
    patch_log(kPatchLogError, 0,
              "%s:%d, CreateFile fail,maybe the mapdata file is used by others, errcode:%d\r\n", __func__,
              __LINE__, errno);
    return kResultOpenFile;
  }

  client->map = SysCreateFileA(
      "main.map", platform::Access::kReadWrite,
      map_exists ? platform::Disposition::kOpenExisting : platform::Disposition::kCreateAlways);
  if (!client->map.valid()) {
    patch_log(kPatchLogError, 0, "%s:%d, CreateFile fail,maybe map file is used by others, errcode:%d\r\n",
              __func__, __LINE__, errno);
    return kResultOpenFile;
  }

  const char* mismatch = nullptr;
  // A map that was just written comes from main.dir itself and needs no comparison, so mismatch
  // can be set by ReadMap alone. A failed read is not a mismatch and does not lead to a rebuild.
  Result rc = map_exists ? ReadMap(client, &mismatch) : WriteMap(client);
  if (rc == kResultSuccess && mismatch) rc = RebuildMap(client, mismatch);
  if (rc != kResultSuccess) return rc;

  // The session always fetches content from the server.
  client->pack.Close();
  client->packblock.Close();
  close_on_failure.Dismiss();
  return kResultSuccess;
}

// Swapping with an empty vector gives the memory back, which clear() need not do. The level index
// is nulled because it points into the freed level table. May be called on a record that is
// already closed, as Prepare and the failure paths do; header and base keep their values.
void client_close(PatchClient* client) {
  std::vector<uint8_t>().swap(client->tree);
  std::vector<uint8_t>().swap(client->blocks);
  std::vector<uint8_t>().swap(client->levels);
  for (auto& entry : client->level_index) entry = nullptr;
  client->map.Close();
  client->mapdata.Close();
  client->pack.Close();
  client->packblock.Close();
}

// Copies one node from memory to the map. The tree starts at the beginning of the map file, so the
// tree offset is the file offset too. The write is not synced here, so after a power loss the map
// may still hold the old node.
int client_update_item(PatchClient* client, uint32_t offset) {
  const size_t length = node_length(client, offset);
  if (length == 0) {
    // Writing it back would spill over the block table.
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d, WriteFile fail, bad node offset:%u, errcode:%d\r\n",
              __func__, __LINE__, offset, EINVAL);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> guard(client->map_lock);
  if (!client->map.WriteAt(offset, client->tree.data() + offset, length)) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d, WriteFile fail, errcode:%d\r\n", __func__, __LINE__,
              errno);
    return -1;
  }
  return 0;
}

// Copies one block entry from memory to the map: entry 3 goes to kMapBlocksOffset + 3 *
// kBlockEntrySize. With sync false, success means that the system took the bytes, not that they
// are on the disk.
int client_update_block(PatchClient* client, uint32_t index, bool sync) {
  const uint8_t* entry = block_at(client, index);
  if (!entry) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,bad block index:%u,errcode:%d\r\n",
              __func__, __LINE__, index, EINVAL);
    return -1;
  }
  std::lock_guard<std::recursive_mutex> guard(client->map_lock);
  if (!client->map.WriteAt(kMapBlocksOffset + uint64_t{index} * kBlockEntrySize, entry, kBlockEntrySize)) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
    return -1;
  }
  if (sync && !client->map.Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", __func__,
              __LINE__, errno);
    return -1;
  }
  return 0;
}

// Appends the chunks to file and returns the offset at which they start, which a caller can record
// as the content's location. *ok is only ever cleared and *written is added to, so the caller must
// set both beforehand. The return value does not show failure, and after one the bytes already
// written stay at the end of the file. Calls for the same file must not overlap, since the writes
// follow on from the position found here.
uint64_t _client_write(BufOutput* chunks, uint64_t* written, platform::File* file, int* ok, bool scramble) {
  uint64_t start = 0;
  if (!file->Seek(0, platform::Whence::kEnd, &start)) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\r\n", __func__, __LINE__,
              errno);
    *ok = 0;
    return start;
  }
  // The list ends at the first chunk of length 0, or after kChunkSlots chunks when every slot is
  // in use.
  for (size_t i = 0; chunks->chunks && i < kChunkSlots && chunks->chunks[i].length != 0; ++i) {
    Chunk& chunk = chunks->chunks[i];
    // Done in place: afterwards the caller's chunks hold the scrambled bytes and no longer the
    // plain content.
    if (scramble) scramble_bytes(chunk.data, chunk.length);
    size_t done = 0;
    bool good = file->Write(chunk.data, chunk.length, &done);
    *written += done;
    if (!good) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail,errcode:%d\r\n", __func__, __LINE__,
                errno);
      *ok = 0;
      return start;
    }
  }
  if (!file->Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", __func__,
              __LINE__, errno);
    *ok = 0;
  }
  return start;
}

// Returns 0 whenever both values could be worked out, even if they differ, so the caller has to
// compare them. On -1 the outputs are left untouched.
int main_dir_file_crc32(const char* path, uint32_t* computed, uint32_t* stored) {
  if (!path || !computed || !stored) {
    std::printf("%s:%d,parameter error\r\n", __func__, __LINE__);
    return -1;
  }
  // A file too short for a checksum is damaged but has no values to give: -1, as documented.
  uint32_t crc = 0, value = 0;
  bool complete = false;
  ComputeDirCrc(path, &crc, &value, &complete);
  if (!complete) return -1;
  *computed = crc;
  *stored = value;
  return 0;
}

// Gives 0 for every result but kValid, a missing or unreadable file included; check_dir_file tells
// these apart.
int check_main_dir_crc(const char* path) { return check_dir_file(path) == DirCheck::kValid ? 1 : 0; }

DirCheck check_dir_file(const char* path) {
  uint32_t computed = 0, stored = 0;
  // No directory file yet is a first installation, not a failure.
  return ComputeDirCrc(path, &computed, &stored, nullptr, true);
}

// Without a start, the walk begins at the children of the directory prefix, or at the root chain
// for an empty prefix. With one, it begins at that node, and prefix is merely put in front of the
// reported paths without being looked up. A closed record, an empty tree or an unknown directory
// gives 0 with no callback made.
int walk_tree(WalkContext* context, const char* prefix, uint32_t start) {
  PatchClient* client = context->client;
  if (client->tree.size() != kTreeAreaSize) return 0;
  std::string base = prefix ? prefix : "";
  if (start == kNone) {
    if (base.empty()) {
      if (client->header.tree_size == 0) return 0;  // nothing published: offset 0 holds no node
      start = 0;
    } else {
      uint32_t dir = find_dir(client, base);
      if (dir == kNone) return 0;
      // Read without another check because find_dir returns only offsets that node_at accepted as
      // a directory.
      start = Load32(client->tree.data() + dir + dir_node::kFirstChild);
      if (start == kNone) return 0;
    }
  }
  WalkState state{context, std::vector<bool>(kTreeAreaSize, false)};
  return WalkChain(state, base, start);
}

// Looks up one component per level. For "Data/Maps" it searches the root chain for Data, then the
// chain of Data's children for Maps, and returns that node's offset. Empty components are skipped,
// so "Data//Maps/" gives the same result, but a path with no component at all gives kNone.
uint32_t find_dir(const PatchClient* client, std::string_view path) {
  if (client->tree.size() != kTreeAreaSize || client->header.tree_size == 0) return kNone;
  uint32_t chain = 0;
  uint32_t found = kNone;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty()) continue;
    // The directory found before has no children, so a further component cannot exist.
    if (chain == kNone) return kNone;
    found = kNone;
    uint32_t steps = 0;
    for (uint32_t offset = chain; offset != kNone && steps < kMaxNodes; ++steps) {
      const uint8_t* node = node_at(client, offset);
      if (!node) return kNone;
      // An item with the same name is passed over, since only directories match; with names that
      // differ just in case, the first in the chain wins.
      if (IsDirectory(node) && equals_ignore_case(node_name(node), component)) {
        found = offset;
        break;
      }
      offset = Load32(node + dir_node::kNext);
    }
    if (found == kNone) return kNone;
    chain = Load32(client->tree.data() + found + dir_node::kFirstChild);
  }
  return found;
}

// Builds the path from the end, putting each parent in front: "x", then "b\x", then "a\b\x". The
// path is cleared first and set only on success, so it is empty after a failure.
int item_full_path(const PatchClient* client, uint32_t offset, std::string* path) {
  path->clear();
  const uint8_t* node = node_at(client, offset);
  if (!node) {
    patch_log(kPatchLogError, 0, "%s:%d, bad node offset:%u, errcode:%d\r\n", __func__, __LINE__, offset, 0);
    return -1;
  }
  std::string_view name = node_name(node);
  std::string result = IsDirectory(node) ? std::string(name) : item_file_name(node);
  if (!is_safe_name(name) || !is_safe_name(result)) {
    patch_log(kPatchLogError, 0, "%s:%d, refuse path of node:%u, errcode:%d\r\n", __func__, __LINE__, offset,
              0);
    return -1;
  }
  // Every step makes the path longer, so the length limit also ends a looping chain.
  for (uint32_t parent = Load32(node + dir_node::kParent); parent != kNone;) {
    const uint8_t* dir = node_at(client, parent);
    if (!dir || !IsDirectory(dir) || !is_safe_name(node_name(dir))) {
      patch_log(kPatchLogError, 0, "%s:%d, refuse path of node:%u, errcode:%d\r\n", __func__, __LINE__,
                offset, 0);
      return -1;
    }
    result = std::string(node_name(dir)) + "\\" + result;
    // Leaves the loop as soon as the path is too long; the same test below then logs it and fails.
    if (!NameFitsPath(result)) break;
    parent = Load32(dir + dir_node::kParent);
  }
  if (!NameFitsPath(result)) {
    patch_log(kPatchLogError, 0, "%s:%d, path too long, node:%u, errcode:%d\r\n", __func__, __LINE__, offset,
              0);
    return -1;
  }
  *path = std::move(result);
  return 0;
}

// Length of the node at offset in bytes, its fixed part plus its name, so a name of 4 bytes gives
// the fixed size + 4. Returns 0 when the record is closed or the node does not lie wholly inside
// the tree area, which makes it the test behind node_at. It checks that the bytes fit, not that a
// node was really meant to begin there.
size_t node_length(const PatchClient* client, uint32_t offset) {
  if (client->tree.size() != kTreeAreaSize || offset >= kTreeAreaSize) return 0;
  const uint8_t* node = client->tree.data() + offset;
  const bool dir = IsDirectory(node);
  const size_t fixed = dir ? dir_node::kFixedSize : item_node::kFixedSize;
  const size_t name_at = dir ? dir_node::kName : item_node::kName;
  if (uint64_t{offset} + fixed > kTreeAreaSize) return 0;
  // Searches no further than the end of the tree area, so a name without a terminator there is
  // refused and not read past the buffer.
  const void* nul = std::memchr(node + name_at, 0, kTreeAreaSize - offset - name_at);
  if (!nul) return 0;
  return static_cast<size_t>(static_cast<const uint8_t*>(nul) - (node + name_at)) + fixed;
}

// The pointer leads into client->tree: it ends with client_close, and what is written through it
// reaches the map only by client_update_item.
uint8_t* node_at(PatchClient* client, uint32_t offset) {
  return node_length(client, offset) ? client->tree.data() + offset : nullptr;
}

const uint8_t* node_at(const PatchClient* client, uint32_t offset) {
  return node_length(client, offset) ? client->tree.data() + offset : nullptr;
}

// The length comes from the terminating zero, so the node must have passed node_at, which made
// sure there is one. The view shares the tree's memory and changes with it.
std::string_view node_name(const uint8_t* node) {
  return reinterpret_cast<const char*>(node + (IsDirectory(node) ? dir_node::kName : item_node::kName));
}

std::string item_file_name(const uint8_t* node) {
  std::string name(node_name(node));
  if (!IsDirectory(node)) name += extension_for_code(node[item_node::kKind]);
  return name;
}

// Accepts a name that can stand as a single path component. "." and ".." are refused because they
// would lead out of the directory the path is built in.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given because the literal holds a zero byte; without it the view would end
  // after the backslash and a zero inside a name would pass.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         !has_refused_bytes(name);
}

// Checked against both the header's count and the real size of the table, so a record that was
// closed but still has its old header gives null.
uint8_t* block_at(PatchClient* client, uint32_t index) {
  if (uint64_t{index} >= client->header.block_count) return nullptr;
  const uint64_t at = uint64_t{index} * kBlockEntrySize;
  if (at + kBlockEntrySize > client->blocks.size()) return nullptr;
  return client->blocks.data() + at;
}

// The results are ignored because any of the files may be absent already. Open handles are not
// closed here; that is left to the caller.
void delete_repository_files() {
  platform::DeleteBeneath("main.dir");
  platform::DeleteBeneath("main.map");
  platform::DeleteBeneath("main.mapdata");
}

// Counts the entries from first up to the end mark, without the mark: with first 2 and the mark at
// entry 5 the count is 3. If first is itself a mark, the count is 0 and the result still true. On
// false, *count is not written.
bool block_run(const PatchClient* client, uint32_t first, uint32_t* count) {
  const uint64_t entries = client->blocks.size() / kBlockEntrySize;
  if (first >= entries) return false;
  for (uint64_t i = first; i < entries; ++i) {
    if (client->blocks[i * kBlockEntrySize + block_entry::kState] == MY_STATE_BLOCK_END) {
      *count = static_cast<uint32_t>(i - first);
      return true;
    }
  }
  return false;
}

}  // namespace brimvale::patch
