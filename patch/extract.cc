#include "patch/extract.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/pipeline.h"
#include "patch/protocol.h"
#include "patch/release_check.h"
#include "patch/repository.h"
#include "patch/scope_guard.h"
#include "patch/session_params.h"
#include "platform/beneath.h"

namespace brimvale::patch {
namespace {

using namespace item_node;

Batch& TheBatch() { return engine_state().session.batch; }
ConfigFileState& ConfigFiles() { return engine_state().process.config_files; }

bool IsRealFile(const uint8_t* node) {
  return node[kKind] == kCodeNoExtension || (node[kState] & MY_FLAG_EXTRACT) != 0;
}

bool Scrambled(const PatchClient* client) { return client->header.version > kLastPlainVersion; }

// An item node (not a directory or vacant node) that lies inside the tree.
uint8_t* ItemAt(PatchClient* client, uint32_t offset) {
  uint8_t* node = node_at(client, offset);
  if (!node || node[kKind] == kKindDirectory || node[kKind] == kKindVacant) return nullptr;
  return node;
}

// Reads exactly size bytes (or skips them when buffer is null).
bool ReadExact(Reader* reader, void* buffer, size_t size) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    size_t n = size;
    if (reader->read(reader, p, &n) != 0 || n == 0 || n > size) return false;
    size -= n;
    if (p) p += n;
  }
  return true;
}

// Native executables must stay runnable; the formats carry no file mode.
unsigned ModeFor(const uint8_t* data, size_t size) {
  if (size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0) return 0755;
  if (size >= 2 && data[0] == '#' && data[1] == '!') return 0755;
  return 0644;
}

unsigned ModeFor(const BufOutput& chunks) {
  uint8_t head[4] = {};
  size_t have = 0;
  for (size_t i = 0; i < kChunkSlots && chunks.chunks && chunks.chunks[i].length != 0 && have < 4;
       ++i) {
    size_t n = std::min(chunks.chunks[i].length, sizeof head - have);
    std::memcpy(head + have, chunks.chunks[i].data, n);
    have += n;
  }
  return ModeFor(head, have);
}

// Linux has no settable creation time: access and modification times get the item's time.
void SetFileTimes(platform::File& file, uint64_t seconds) {
  timespec times[2];
  times[0].tv_sec = seconds > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX
                                                               : static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::futimens(file.fd(), times);
}

// What a failed item must get back: the fixed part of its node as it was before.
struct NodeBackup {
  uint32_t offset;
  uint8_t bytes[kFixedSize - 1];
};

NodeBackup Backup(PatchClient* client, uint32_t offset) {
  NodeBackup b{offset, {}};
  std::memcpy(b.bytes, node_at(client, offset), sizeof b.bytes);
  return b;
}

void Restore(PatchClient* client, const NodeBackup& b) {
  std::memcpy(node_at(client, b.offset), b.bytes, sizeof b.bytes);
}

// Opens a real file. An empty directory at its path is what an upgrade leaves where a folder
// became a file: it goes, and the open is tried once more. A directory with entries stays.
platform::File OpenRealFile(const std::string& path, platform::Disposition disposition,
                            unsigned mode) {
  platform::File file = SysCreateFileA(path, platform::Access::kReadWrite, disposition, mode);
  if (file.valid() || errno != EISDIR) return file;
  const int error = errno;
  if (!platform::RemoveEmptyDirectoryBeneath(path)) {
    errno = error;
    return file;
  }
  return SysCreateFileA(path, platform::Access::kReadWrite, disposition, mode);
}

// Creates the real file of the item, with its directories unless the caller made them. Logs
// with the given CreateFile text.
platform::File CreateRealFile(const std::string& path, unsigned mode, const char* function,
                              int line, bool compact_text, bool make_folders = true) {
  if (make_folders) create_directories_for(path);
  platform::File file = OpenRealFile(path, platform::Disposition::kCreateAlways, mode);
  // An existing file keeps its old mode otherwise.
  if (file.valid()) ::fchmod(file.fd(), mode);
  if (!file.valid()) {
    int error = errno;
    patch_log(kPatchLogError, kResultOpenFile,
              compact_text ? "%s:%d,CreateFile,errcode:%d,filename:%s\r\n"
                           : "%s:%d,CreateFile, errcode:%d,filename:%s\r\n",
              function, line, error, path.c_str());
  }
  return file;
}

// Flushes and closes a finished real file: its bytes and its directory entry are durable
// before the node says done.
bool FinishRealFile(platform::File& file, const std::string& path, uint64_t mtime,
                    const char* function, int line) {
  SetFileTimes(file, mtime);
  if (!file.Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n",
              function, line, errno);
    file.Close();
    return false;
  }
  file.Close();
  platform::SyncDirectoryOfBeneath(path);
  return true;
}

// The end of the data file when another item may start there; locations are 32-bit.
bool DataFileEnd(PatchClient* client, const std::string& path, uint64_t* end,
                 const char* function, int line) {
  if (!client->mapdata.Size(end)) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n",
              function, line, errno, path.c_str());
    return false;
  }
  if (*end >= kMaxDataFileOffset + 1) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n",
              function, line, EFBIG, path.c_str());
    return false;
  }
  return true;
}

int StoreNeedItem(PatchClient* client, uint32_t offset, uint8_t* node, BufOutput* chunks) {
  const uint32_t size = Load32(node + kSize);
  std::string path;
  if (item_full_path(client, offset, &path) != 0) return -1;
  if (IsRealFile(node)) {
    platform::File file = CreateRealFile(path, ModeFor(*chunks), "extract_item", __LINE__, true);
    if (!file.valid()) return -1;
    for (size_t i = 0; i < kChunkSlots && chunks->chunks[i].length != 0; ++i) {
      if (!file.Write(chunks->chunks[i].data, chunks->chunks[i].length)) {
        patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n",
                  "extract_item", __LINE__, errno, path.c_str());
        return -1;
      }
    }
    if (!FinishRealFile(file, path, Load64(node + kMtime), "extract_item", __LINE__)) return -1;
    node[kState] = MY_STATE_DONE;
    return 0;
  }
  std::lock_guard<std::recursive_mutex> guard(client->mapdata_lock);
  uint64_t end = 0;
  if (!DataFileEnd(client, path, &end, "extract_item", __LINE__)) return -1;
  uint64_t written = 0;
  int ok = 1;
  uint64_t start = _client_write(chunks, &written, &client->mapdata, &ok, Scrambled(client));
  if (!ok || written != size || start > kMaxDataFileOffset) return -1;
  Store32(node + kLocation, static_cast<uint32_t>(start));
  node[kState] = MY_STATE_MAPDATA;
  return 0;
}

int ExtractNeed(PatchClient* client, uint32_t offset, uint8_t* node, Reader* reader) {
  const uint32_t size = Load32(node + kSize);
  BufOutput chunks;
  if (open_buf_output(&chunks) != 0) return -1;
  int rc = code_is_raw(node[kKind]) ? copy(reader, &chunks) : decode_stream(reader, &chunks, size);
  if (rc != 0) return -1;
  if (chunks.total != size) {
    patch_log(kPatchLogError, kResultDecode, "%s:%d,size mismatch, errcode:%d,size:%u,got:%llu\r\n",
              "extract_item", __LINE__, 0, size, static_cast<unsigned long long>(chunks.total));
    return -1;
  }
  if (release_check_chunks(client, offset, &chunks) != 0) return -1;
  NodeBackup backup = Backup(client, offset);
  if (StoreNeedItem(client, offset, node, &chunks) != 0 || client_update_item(client, offset) != 0) {
    Restore(client, backup);
    return -1;
  }
  return 0;
}

uint32_t WriteItem(PatchClient* client, uint32_t offset, uint8_t* data, int* ok);
uint32_t WriteMember(PatchClient* client, uint32_t offset, uint8_t* data, int* ok);

int ExtractGroup(PatchClient* client, uint32_t offset, uint8_t* node, Reader* reader) {
  uint8_t header[kGroupHeaderSize];
  if (!ReadExact(reader, header, sizeof header)) return -1;
  const uint32_t payload_size = Load32(header);
  const uint32_t first_member = Load32(header + 4);
  const bool raw = code_is_raw(node[kKind]);

  std::vector<uint8_t> payload;
  try {
    if (raw && client->pack.valid()) {
      // A local pack holds the payload as it is; it cannot be longer than the blob.
      if (payload_size > Load32(node + kPacked) - kGroupHeaderSize) return -1;
      payload.resize(payload_size);
      if (!ReadExact(reader, payload.data(), payload_size)) return -1;
    } else {
      BufOutput chunks;
      if (open_buf_output(&chunks) != 0) return -1;
      int rc = raw ? copy(reader, &chunks) : decode_stream(reader, &chunks, payload_size);
      if (rc != 0) return -1;
      if (chunks.total != payload_size) {
        patch_log(kPatchLogError, kResultDecode,
                  "%s:%d,size mismatch, errcode:%d,size:%u,got:%llu\r\n", "extract_item", __LINE__,
                  0, payload_size, static_cast<unsigned long long>(chunks.total));
        return -1;
      }
      payload.resize(chunks.total);
      gather_chunks(&chunks, payload.data());
    }
  } catch (const std::bad_alloc&) {
    patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc, errcode:%d\r\n", "extract_item",
              __LINE__, ENOMEM);
    return -1;
  }

  // Every node this group changes, the head first; restored when any part fails.
  std::vector<NodeBackup> touched;
  touched.push_back(Backup(client, offset));
  ScopeGuard restore_on_failure([&] {
    for (const NodeBackup& b : touched) Restore(client, b);
  });

  uint64_t consumed = 0;
  int ok = 1;
  if (Load32(node + kSize) > payload.size()) return -1;
  if (node[kFlags] & MY_FLAG_DELETED) {
    // A deleted head is fetched only for its members: its bytes are passed over, and its
    // real file, which the merge has just removed, stays removed.
    consumed = Load32(node + kSize);
    node[kState] = MY_STATE_DONE;
  } else {
    // The group's data-file appends are flushed once, before any of its nodes is written back.
    if (release_check_item(client, offset, payload.data(), Load32(node + kSize)) != 0) return -1;
    consumed = WriteMember(client, offset, payload.data(), &ok);
    if (!ok) return -1;
  }

  std::vector<uint32_t> members;
  for (uint32_t member = first_member; member != kNone;) {
    uint8_t* m = ItemAt(client, member);
    if (!m || members.size() + 1 >= kMaxGroupItems || member == offset) {
      patch_log(kPatchLogError, 0, "%s:%d, bad group member, errcode:%d,offset:%u\r\n",
                "extract_item", __LINE__, 0, member);
      return -1;
    }
    members.push_back(member);
    touched.push_back(Backup(client, member));
    const uint32_t next = Load32(m + kPacked);
    const uint32_t size = Load32(m + kSize);
    if (size != 0) {
      if (size > payload.size() - consumed) {
        patch_log(kPatchLogError, 0, "%s:%d, group payload short, errcode:%d,offset:%u\r\n",
                  "extract_item", __LINE__, 0, member);
        return -1;
      }
      if (release_check_item(client, member, payload.data() + consumed, size) != 0) return -1;
      consumed += WriteItem(client, member, payload.data() + consumed, &ok);
      if (!ok) return -1;
    }
    member = next;
  }

  {
    std::lock_guard<std::recursive_mutex> guard(client->mapdata_lock);
    // Without a data file nothing was appended (an append would have failed).
    if (client->mapdata.valid() && !client->mapdata.Sync()) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n",
                "extract_item", __LINE__, errno);
      return -1;
    }
  }
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (client_update_item(client, *it) != 0) return -1;
  if (client_update_item(client, offset) != 0) return -1;
  restore_on_failure.Dismiss();
  return 0;
}

}  // namespace

int _read_pack(Reader* base, void* buffer, size_t* size) {
  PackReader* r = static_cast<PackReader*>(base);
  uint64_t left = r->end > r->position ? r->end - r->position : 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(*size, left));
  *size = 0;
  if (n == 0) return 0;
  if (r->cache) {
    if (n > r->cache_left) {
      patch_log(kPatchLogError, kResultPackReadLogic,
                "%s:%d,_read_pack logic error, errcode:%d,size:%u,cache_size:%u\r\n", __func__,
                __LINE__, 0, static_cast<unsigned>(n), static_cast<unsigned>(r->cache_left));
      return -1;
    }
    if (buffer) std::memcpy(buffer, r->cache, n);
    // A skip consumes its bytes too, or the next reads would return them.
    r->cache += n;
    r->cache_left -= n;
  } else if (buffer) {
    if (r->position + n > kMaxDataFileOffset + 1) return -1;
    if (client_read(r->client, buffer, static_cast<uint32_t>(r->position),
                    static_cast<uint32_t>(n), r->which) != n)
      return -1;
    if (r->received) *r->received += static_cast<uint32_t>(n);
  }
  r->position += n;
  *size = n;
  return 0;
}

PackReader make_pack_reader(PatchClient* client, int which, uint64_t position, uint64_t end) {
  PackReader r;
  r.read = _read_pack;
  r.position = position;
  r.end = end;
  r.client = client;
  r.which = which;
  return r;
}

PackReader make_cache_reader(PatchClient* client, const uint8_t* cache, size_t size) {
  PackReader r = make_pack_reader(client, kWhichPack, 0, size);
  r.cache = cache;
  r.cache_left = size;
  return r;
}

int extract_item(PatchClient* client, uint32_t offset, Reader* reader) {
  uint8_t* node = ItemAt(client, offset);
  if (!node) return -1;
  const uint8_t state = item_state(node);
  const uint32_t packed = Load32(node + kPacked);
  if (state == MY_STATE_LIST_FIRST && packed <= kGroupHeaderSize) {
    if (!(node[kFlags] & MY_FLAG_DELETED))
      patch_log(kPatchLogNetwork, 0, "%s:%d, logical error\r\n", __func__, __LINE__);
    return 0;
  }
  if ((state == MY_STATE_NEED && code_is_raw(node[kKind]) && client->pack.valid()) ||
      (state != MY_STATE_NEED && state != MY_STATE_LIST_FIRST)) {
    if (!reader || packed == 0) return 0;
    return ReadExact(reader, nullptr, packed) ? 0 : -1;
  }
  PackReader own;
  if (!reader) {
    const uint32_t location = Load32(node + kLocation);
    own = make_pack_reader(client, kWhichPack, location, uint64_t{location} + packed);
    reader = &own;
  }
  return state == MY_STATE_NEED ? ExtractNeed(client, offset, node, reader)
                                : ExtractGroup(client, offset, node, reader);
}

namespace {

constexpr const char* kWriteItem = "write_item";

// Stores the item's size bytes from data (scrambled in place for the data file when the
// version asks for it). Returns the bytes written (0 on failure or for an empty item); *ok is
// 1 on success, 0 on failure. Changes the node in memory only.
// The data file is not flushed: the caller flushes it before it writes any node back.
uint32_t WriteItem(PatchClient* client, uint32_t offset, uint8_t* data, int* ok) {
  *ok = 1;
  uint8_t* node = ItemAt(client, offset);
  if (!node) {
    *ok = 0;
    return 0;
  }
  const uint32_t size = Load32(node + kSize);
  if (size == 0) {
    node[kState] = MY_STATE_DONE;
    return 0;
  }
  std::string path;
  if (item_full_path(client, offset, &path) != 0) {
    *ok = 0;
    return 0;
  }
  if (IsRealFile(node)) {
    platform::File file = CreateRealFile(path, ModeFor(data, size), kWriteItem, __LINE__, false);
    if (!file.valid()) {
      *ok = 0;
      return 0;
    }
    if (!file.Write(data, size)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n",
                kWriteItem, __LINE__, errno, path.c_str());
      *ok = 0;
      return 0;
    }
    if (!FinishRealFile(file, path, Load64(node + kMtime), kWriteItem, __LINE__)) {
      *ok = 0;
      return 0;
    }
    node[kState] = MY_STATE_DONE;
    return size;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(client->mapdata_lock);
    uint64_t end = 0;
    bool written = DataFileEnd(client, path, &end, kWriteItem, __LINE__);
    if (written) {
      if (Scrambled(client)) scramble_bytes(data, size);
      written = client->mapdata.WriteAt(end, data, size);
      if (!written)
        patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n",
                  kWriteItem, __LINE__, errno, path.c_str());
    }
    if (!written) {
      *ok = 0;
      return 0;
    }
    Store32(node + kLocation, static_cast<uint32_t>(end));
  }
  node[kState] = MY_STATE_MAPDATA;
  return size;
}

// WriteItem for a group head: applies the configuration-file rule first.
uint32_t WriteMember(PatchClient* client, uint32_t offset, uint8_t* data, int* ok) {
  uint8_t* node = ItemAt(client, offset);
  if (!node) {
    *ok = 0;
    return 0;
  }
  const uint32_t size = Load32(node + kSize);
  if (size == 0) {
    *ok = 1;
    if (node[kState] != MY_STATE_MAPDATA && node[kState] != MY_STATE_DONE)
      node[kState] = MY_STATE_DONE;
    return 0;
  }
  ConfigFileRule rule = ConfigFiles().rule;
  if (rule && rule(client, offset)) {
    *ok = 1;
    node[kState] = MY_STATE_DONE;
    return size;
  }
  return WriteItem(client, offset, data, ok);
}

}  // namespace

int extract_block(PatchClient* client, uint32_t index, platform::File* file, const char* path, uint32_t run_index) {
  uint8_t* entry = block_at(client, index);
  if (!entry) return -1;
  if ((entry[block_entry::kState] & MY_STATE_MASK) != MY_STATE_BLOCKS) return 0;
  if (!network_enabled()) return -1;
  const uint32_t file_offset = Load32(entry + block_entry::kFileOffset);
  const uint32_t size = Load32(entry + block_entry::kSize);
  const uint32_t pack_offset = Load32(entry + block_entry::kPackOffset);
  const uint32_t packed = Load32(entry + block_entry::kPackedSize);
  if (!file->Seek(file_offset, platform::Whence::kBegin)) return -1;
  PackReader reader =
      make_pack_reader(client, kWhichPackblock, pack_offset, uint64_t{pack_offset} + packed);
  // A large block moves the progress figure while it arrives, not only once it is whole.
  reader.received = &client->bytes_fetched;
  BufOutput out;
  if (open_buf_output(&out) != 0) return -1;
  out.file = file;
  if (decode_stream(&reader, &out, size) != 0) return -1;
  if (!file->Sync()) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n",
              __func__, __LINE__, errno);
    return -1;
  }
  if (path && release_check_block(client, path, run_index, index, file) != 0) return -1;
  const uint8_t before = entry[block_entry::kState];
  entry[block_entry::kState] = MY_STATE_DONE;
  if (client_update_block(client, index) != 0) {
    entry[block_entry::kState] = before;
    return -1;
  }
  return 0;
}

platform::File store_real_file(const std::string& path, const uint8_t* data, size_t size, uint64_t mtime) {
  platform::File file = CreateRealFile(path, ModeFor(data, size), "write_item", __LINE__, false, false);
  if (!file.valid()) return file;
  if (!file.Write(data, size)) {
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n", "write_item",
              __LINE__, errno, path.c_str());
    return platform::File();
  }
  SetFileTimes(file, mtime);
  return file;
}

int extract_block_file(PatchClient* client, const char* path, uint32_t offset) {
  const uint8_t* node = ItemAt(client, offset);
  if (!node) return -1;
  create_directories_for(path);
  platform::File file = OpenRealFile(path, platform::Disposition::kOpenAlways, 0644);
  if (!file.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d,CreateFile:%s, errcode:%d\r\n", __func__,
              __LINE__, path, errno);
    return -1;
  }
  const uint32_t size = Load32(node + kSize);
  const uint32_t first = Load32(node + kLocation);
  uint32_t count = 0;
  if (!block_run(client, first, &count)) {
    patch_log(kPatchLogNetwork, 0, "%s:%d,extract_block:%s, errcode:%d\r\n", __func__, __LINE__,
              path, 0);
    return -1;
  }
  const bool counting = client->bytes_fetched == kNone;
  DownloadPipeline* pipeline = counting ? nullptr : active_pipeline();
  // The pipeline's blocks write through their own share of the file after this returns.
  std::shared_ptr<platform::File> shared;
  if (pipeline) shared = std::make_shared<platform::File>(std::move(file));
  platform::File& open = shared ? *shared : file;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = block_at(client, first + i);
    const uint8_t state = entry[block_entry::kState];
    if ((state & MY_STATE_MASK) != MY_STATE_BLOCKS || !(state & MY_FLAG_REQUIRED)) continue;
    const uint32_t packed = Load32(entry + block_entry::kPackedSize);
    if (counting) {
      client->bytes_to_fetch += packed;
      continue;
    }
    // A block must lie inside the file it patches.
    bool inside = uint64_t{Load32(entry + block_entry::kFileOffset)} +
                      Load32(entry + block_entry::kSize) <=
                  size;
    int rc = -1;
    const uint32_t before = client->bytes_fetched;
    if (inside && pipeline) {
      rc = pipeline->SubmitBlock(first + i, i, path, shared);
    } else if (inside) {
      std::lock_guard<std::recursive_mutex> guard(client->pack_lock);
      rc = extract_block(client, first + i, &open, path, i);
      // A block that failed its release hash is fetched once more.
      if (rc != 0 && release_take_retry()) {
        rc = extract_block(client, first + i, &open, path, i);
        release_retry_finished();
      }
    }
    // What the reader did not count (all of it when nothing was read): the block's whole
    // packed size is counted once, as before. The pipeline counts it once it is marked.
    const uint32_t counted = client->bytes_fetched - before;
    if (!pipeline && counted < packed) client->bytes_fetched += packed - counted;
    if (rc != 0) {
      if (!pipeline) open.Close();
      patch_log(kPatchLogNetwork, 0, "%s:%d,extract_block:%s, errcode:%d\r\n", __func__,
                __LINE__, path, errno);
      return -1;
    }
  }
  open.Truncate(size);
  if (!pipeline) open.Close();
  return 0;
}

namespace {

// extract_item, and once more from the pack when the content failed its release hash: the
// failed item kept its fetch state, so the second fetch reads it afresh from the server.
int ExtractChecked(PatchClient* client, uint32_t offset, Reader* reader) {
  int rc = extract_item(client, offset, reader);
  if (rc != 0 && release_take_retry()) {
    rc = extract_item(client, offset, nullptr);
    release_retry_finished();
  }
  return rc;
}

int FlushBatch(PatchClient* client) {
  Batch& batch = TheBatch();
  if (batch.entries.empty()) return 0;
  std::vector<Range> ranges;
  ranges.reserve(batch.entries.size());
  for (const BatchEntry& e : batch.entries) ranges.push_back(e.range);
  std::vector<BatchEntry> entries = std::move(batch.entries);
  batch.entries.clear();
  batch.bytes = 0;
  if (DownloadPipeline* pipeline = active_pipeline()) {
    std::vector<uint32_t> offsets;
    offsets.reserve(entries.size());
    for (const BatchEntry& e : entries) offsets.push_back(e.offset);
    return pipeline->SubmitItems(offsets, true);
  }
  uint8_t* reply = batch_buffer();
  if (client_read_blocks(client, ranges.data(), static_cast<uint32_t>(ranges.size()), reply) < 0)
    return -1;
  // Each item reads its own slice: an item that leaves bytes unread cannot shift the next.
  size_t position = 0;
  for (const BatchEntry& e : entries) {
    PackReader reader = make_cache_reader(client, reply + position, e.range.length);
    if (ExtractChecked(client, e.offset, &reader) != 0) return -1;
    position += e.range.length;
  }
  return 0;
}

}  // namespace

int queue_item(PatchClient* client, uint32_t offset) {
  if (offset == kNone) return FlushBatch(client);
  const uint8_t* node = ItemAt(client, offset);
  if (!node) return -1;
  const uint8_t state = item_state(node);
  const uint32_t packed = Load32(node + kPacked);
  if ((state == MY_STATE_NEED && code_is_raw(node[kKind]) && client->pack.valid()) ||
      state == MY_STATE_MAPDATA || state == MY_STATE_DONE || state == MY_STATE_LIST_MEMBER) {
    // Nothing to fetch: done at once for the progress too.
    if (active_pipeline()) client->bytes_fetched += packed;
    return 0;
  }
  if (packed > kMaxBatchedItem) {
    if (DownloadPipeline* pipeline = active_pipeline()) return pipeline->SubmitItems({offset}, false);
    return ExtractChecked(client, offset, nullptr) == 0 ? 0 : -1;
  }
  Batch& batch = TheBatch();
  if (batch.entries.size() >= kMaxBatchItems || batch.bytes + packed > kBatchBytes)
    if (FlushBatch(client) != 0) return -1;
  BatchEntry entry;
  entry.range.offset = Load32(node + kLocation);
  entry.range.length = packed;
  entry.offset = offset;
  batch.entries.push_back(entry);
  batch.bytes += packed;
  return 0;
}

void reset_batch() {
  TheBatch().entries.clear();
  TheBatch().bytes = 0;
}

size_t batch_items() { return TheBatch().entries.size(); }
uint64_t batch_bytes() { return TheBatch().bytes; }

bool create_directories_for(std::string_view path) {
  return platform::CreateDirectoriesBeneath(path, false);
}

void set_config_file_rule(ConfigFileRule rule) { ConfigFiles().rule = rule; }

int keep_local_config_file(PatchClient* client, uint32_t offset) {
  const uint8_t* node = ItemAt(client, offset);
  if (!node) return 0;
  std::string_view name = node_name(node);
  const uint32_t checksum = Load32(node + kChecksum);
  if (node[kKind] == kCodeXml && equals_ignore_case(name, "CustomKeys"))
    return checksum == ConfigFiles().custom_keys_checksum ? 1 : 0;
  if (node[kKind] == kCodeConfig && equals_ignore_case(name, "GameClient")) {
    uint32_t recorded = ConfigFiles().game_client_checksum;
    return recorded == kNone || checksum == recorded ? 1 : 0;
  }
  return 0;
}

void record_config_file_checksum(std::string_view name, unsigned code, uint32_t checksum) {
  if (code == kCodeXml && equals_ignore_case(name, "CustomKeys"))
    ConfigFiles().custom_keys_checksum = checksum;
  if (code == kCodeConfig && equals_ignore_case(name, "GameClient"))
    ConfigFiles().game_client_checksum = checksum;
}

uint32_t recorded_game_client_checksum() { return ConfigFiles().game_client_checksum; }

}  // namespace brimvale::patch
