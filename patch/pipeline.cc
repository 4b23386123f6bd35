#include "patch/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/format.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "platform/beneath.h"
#include "platform/pages.h"
#include "platform/process.h"

extern "C" {
#include "LzmaDec.h"
}

namespace brimvale::patch {
namespace {

using namespace item_node;

// Fetched and decoded bytes not yet written; one unit larger than this still runs, alone.
constexpr uint64_t kInFlightBudget = 24u << 20;
// Large items fetched alone may have more in flight, so that several decode at once: the
// units in flight hold up to this and twice the item's own size, which keeps the process
// within its memory cap of 64 MiB and twice its largest item.
constexpr uint64_t kLargeItemsBudget = 32u << 20;
// A group is made durable when it holds this much, or when the writer would otherwise wait
// with a group this old.
constexpr uint64_t kGroupBytes = 16u << 20;
constexpr auto kGroupAge = std::chrono::milliseconds(200);
// The most of a block one request asks for.
constexpr uint32_t kBlockPiece = 256 * 1024;

// How often a waiting session thread looks for a stop request.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

PipelineState& Settings() { return engine_state().process.pipeline; }

}  // namespace

// Memory for the units' bytes, taken from the system in steps of 64 KiB. Up to kPoolBytes
// of given-back buffers wait for a unit of the same size; the rest goes back at once. With
// many threads freeing large buffers the allocator would keep their memory instead, and the
// process would grow far past the bytes it has in flight.
class BufferPool {
 public:
  static constexpr size_t kStep = 64u << 10;
  static constexpr size_t kPoolBytes = 16u << 20;

  static size_t Rounded(uint64_t size) {
    return static_cast<size_t>((std::max<uint64_t>(size, 1) + kStep - 1) / kStep * kStep);
  }
  uint8_t* Take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = free_.find(size);
      if (it != free_.end()) {
        uint8_t* p = it->second;
        free_.erase(it);
        pooled_ -= size;
        return p;
      }
    }
    return static_cast<uint8_t*>(platform::AllocatePages(size));
  }
  void Give(uint8_t* p, size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pooled_ + size <= kPoolBytes) {
        free_.emplace(size, p);
        pooled_ += size;
        return;
      }
    }
    platform::FreePages(p, size);
  }
  ~BufferPool() {
    for (auto& [size, p] : free_) platform::FreePages(p, size);
  }

 private:
  std::mutex mutex_;
  std::multimap<size_t, uint8_t*> free_;
  size_t pooled_ = 0;
};

namespace {

BufferPool& Pool() {
  PipelineState& state = Settings();
  std::lock_guard<std::mutex> guard(state.buffers_lock);
  if (!state.buffers) state.buffers = std::make_shared<BufferPool>();
  return *state.buffers;
}

class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { reset(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept { *this = std::move(other); }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  // false when the memory cannot be had.
  bool allocate(uint64_t size) {
    reset();
    if (size > SIZE_MAX - BufferPool::kStep) return false;
    size_ = BufferPool::Rounded(size);
    data_ = Pool().Take(size_);
    if (!data_) size_ = 0;
    return data_ != nullptr;
  }
  void reset() {
    if (data_) Pool().Give(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// What one item of a unit becomes.
enum class Store : uint8_t {
  kNothing,   // no bytes written (size 0, kept by the configuration-file rule, deleted head)
  kDataFile,  // appended to the data file
  kRealFile,  // written as its own file
};

struct PlannedItem {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint64_t data_at = 0;    // its bytes in the stream's output
  Store store = Store::kNothing;
  uint8_t new_state = 0;   // 0: the state byte stays
  std::string path;        // real file
  uint64_t mtime = 0;
  uint64_t location = 0;   // data file: set by the writer
  // Real file, written by a decode worker: the file system it is on, unless it was made
  // durable on its own.
  uint64_t file_system = 0;
  bool durable = false;
};

// One packed stream of a unit: an item alone or a group blob.
struct Stream {
  size_t in_at = 0, in_length = 0;  // inside the unit's packed bytes
  uint64_t out_size = 0;
  bool raw = false;
  bool prefix_only = false;  // a raw group payload read from a local pack: take out_size bytes
  bool group = false;
  std::vector<PlannedItem> items;  // group: the head first, then the members in chain order
  Buffer out;
};

struct Unit {
  bool block = false;
  // items
  std::vector<Stream> streams;
  // block
  uint32_t block_index = 0;
  uint32_t run_index = 0;
  std::string block_path;
  uint32_t file_offset = 0;
  uint32_t block_size = 0;
  std::shared_ptr<platform::File> file;
  Buffer block_out;

  Buffer packed;
  size_t packed_size = 0;
  uint64_t decoded_size = 0;
  uint32_t credit = 0;   // packed bytes the progress counts once the unit is marked
  bool decoded = false;  // under the state's mutex
  bool failed = false;
  // The file or folder whose failure failed it, from the thread that tried: the session thread
  // takes it over, so the launcher can name it.
  platform::WriteFailure write_failure;
};

// The calling thread's record starts empty for each unit: a failure it recovered from earlier
// must not name the wrong file.
void ForgetWriteFailure() {
  const int error = errno;
  platform::NoteWriteFailure("", 0);
  errno = error;
}

bool IsRealFile(const uint8_t* node) {
  return node[kKind] == 37 || (node[kState] & MY_FLAG_EXTRACT) != 0;
}

uint8_t* ItemAt(PatchClient* client, uint32_t offset) {
  uint8_t* node = node_at(client, offset);
  if (!node || node[kKind] == kKindDirectory || node[kKind] == kKindVacant) return nullptr;
  return node;
}

// One raw LZMA stream straight into its output, which doubles as the dictionary. With a
// counter, credit (packed bytes) is added to it in step with the output, so the figure follows
// a large block while it decodes.
bool DecodeInto(const uint8_t* in, size_t in_size, uint8_t* out, uint64_t out_size,
                std::atomic<uint32_t>* counter = nullptr, uint32_t credit = 0) {
  if (out_size > SIZE_MAX) return false;
  if (out_size == 0) return true;
  Byte props[LZMA_PROPS_SIZE] = {kLzmaPropsByte};
  Store32(props + 1, kLzmaDictionary);
  static ISzAlloc alloc = {[](void*, size_t size) { return std::malloc(size); },
                           [](void*, void* address) { std::free(address); }};
  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  if (LzmaDec_AllocateProbs(&decoder, props, LZMA_PROPS_SIZE, &alloc) != SZ_OK) return false;
  decoder.dic = out;
  decoder.dicBufSize = static_cast<SizeT>(out_size);
  LzmaDec_Init(&decoder);
  constexpr SizeT kStep = 1u << 20;
  size_t in_pos = 0;
  uint32_t credited = 0;
  SRes res = SZ_OK;
  for (;;) {
    const SizeT limit = std::min<SizeT>(decoder.dicPos + kStep, static_cast<SizeT>(out_size));
    // The step that completes the output checks that the stream ends there too.
    const ELzmaFinishMode mode = limit == out_size ? LZMA_FINISH_END : LZMA_FINISH_ANY;
    SizeT in_length = in_size - in_pos;
    const SizeT before = decoder.dicPos;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    res = LzmaDec_DecodeToDic(&decoder, limit, in + in_pos, &in_length, mode, &status);
    in_pos += in_length;
    if (counter) {
      const uint32_t due = static_cast<uint32_t>(uint64_t{credit} * decoder.dicPos / out_size);
      *counter += due - credited;
      credited = due;
    }
    if (res != SZ_OK || decoder.dicPos == out_size) break;
    // No progress with output still owed: the stream ended short.
    if (in_length == 0 && decoder.dicPos == before) {
      res = SZ_ERROR_DATA;
      break;
    }
  }
  const bool ok = res == SZ_OK && decoder.dicPos == out_size;
  LzmaDec_FreeProbs(&decoder, &alloc);
  if (!ok)
    patch_log(kPatchLogError, kResultDecode, "%s:%d,LzmaDec_DecodeToBuf,errcode:%d\r\n", "Decode2",
              __LINE__, res);
  return ok;
}

// Native executables must stay runnable; the formats carry no file mode.
unsigned ModeFor(const uint8_t* data, size_t size) {
  if (size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0) return 0755;
  if (size >= 2 && data[0] == '#' && data[1] == '!') return 0755;
  return 0644;
}

// Where a real file is written before it takes the place of path: beside it, so that the
// rename stays in its folder, and the same name for the same path, so that a write a kill cut
// short is cleared by the next one.
std::string ReplacementName(const std::string& path) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, ".brimvale-%016llx.new", static_cast<unsigned long long>(hash));
  const size_t slash = path.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

// Renames the written file over path. An empty folder at path is what an upgrade leaves where
// a folder became a file: it goes. A folder with entries stays.
bool ReplaceWith(const std::string& temp, const std::string& path) {
  if (platform::RenameBeneath(temp, path)) return true;
  const int error = errno;
  if (error == EISDIR && platform::RemoveEmptyDirectoryBeneath(path) && platform::RenameBeneath(temp, path))
    return true;
  errno = error;
  return false;
}

// Writes a real file's content, with its mode and times, as a new file that replaces the one
// at path: a file there, a hard link to one outside the game directory included, is never
// written through. The folders exist. Returns the new file, open and not yet flushed (its
// folder is synced with it), or an invalid one after a failure, logged as write_item logs it.
platform::File StoreRealFile(const std::string& path, const uint8_t* data, size_t size, uint64_t mtime) {
  const std::string temp = ReplacementName(path);
  const unsigned mode = ModeFor(data, size);
  // What a kill left there goes; a new file is made, never one opened through a link.
  platform::DeleteBeneath(temp);
  platform::File file = platform::OpenBeneath(temp, platform::Access::kReadWrite,
                                              platform::Disposition::kCreateNew, mode);
  if (!file.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d,CreateFile, errcode:%d,filename:%s\r\n", "write_item",
              __LINE__, errno, path.c_str());
    return file;
  }
  // The creation mask must not take the executable bits.
  file.SetMode(mode);
  bool ok = size == 0 || file.Write(data, size);
  if (!ok) {
    platform::NoteWriteFailure(path, errno);  // a full disk, say: the write does not know the name
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n", "write_item",
              __LINE__, errno, path.c_str());
  } else {
    // Linux has no settable creation time: access and modification times get the item's.
    file.SetTimes(mtime);
    ok = ReplaceWith(temp, path);
    if (!ok)
      patch_log(kPatchLogError, kResultOpenFile, "%s:%d,CreateFile, errcode:%d,filename:%s\r\n", "write_item",
                __LINE__, errno, path.c_str());
  }
  if (!ok) {
    file.Close();
    platform::DeleteBeneath(temp);
    return platform::File();
  }
  return file;
}

// The folder part of a repository path ("" for the game directory itself).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

struct DownloadPipeline::State {
  PatchClient* client = nullptr;
  ContentChecks checks;
  bool scramble = false;
  bool local_pack = false;

  std::mutex mutex;
  std::condition_variable work;      // workers: a unit to decode, or stop
  std::condition_variable written;   // writer: the next unit decoded, or finish or stop
  std::condition_variable progress;  // session: memory freed, a group durable, a failure
  std::deque<Unit*> to_decode;
  std::deque<std::unique_ptr<Unit>> pending;  // submitted and not yet written, in order
  std::deque<std::unique_ptr<Unit>> durable;  // durable, waiting to be marked, in order
  uint64_t in_flight = 0;
  bool finishing = false;
  bool stopping = false;
  bool writer_done = false;
  bool failed = false;  // under the mutex; also set by the session thread
  Result failure = kResultSuccess;  // the result the first failed unit calls for
  platform::WriteFailure write_failure;  // the first failed unit's, under the mutex

  std::vector<std::thread> workers;
  std::thread writer;

  // The writer's own: what its open group touched and what already exists.
  struct Group {
    std::vector<std::unique_ptr<Unit>> units;
    uint64_t bytes = 0;
    bool data_file = false;
    std::vector<std::shared_ptr<platform::File>> block_files;
    // One real file written on each file system the group's real files are on, open: the
    // group syncs each of those file systems once, instead of each file and its folder.
    std::map<uint64_t, platform::File> file_systems;
    std::chrono::steady_clock::time_point opened;
  } group;
  std::mutex folders_mutex;
  std::unordered_set<std::string> folders_made;  // under folders_mutex
  uint64_t data_end = 0;
  bool data_end_known = false;

  void Decode(Unit* unit);
  void WorkerLoop();
  void WriterLoop();
  bool WriteUnit(Unit* unit);
  bool write_item(PlannedItem& item, const uint8_t* data);
  bool WriteRealFile(PlannedItem& item, const uint8_t* data);
  void MakeFolders(const std::string& folder);
  bool SyncRealFiles();
  bool Commit();

  // Session thread.
  int Apply(Unit* unit);
  int Mark(Unit* unit);
  int ApplyDurable();
  int Reserve(uint64_t bytes, uint64_t decoded = 0);
  void Launch(std::unique_ptr<Unit> unit);
  int PlanItems(Unit* unit, const std::vector<uint32_t>& offsets, const std::vector<Range>& ranges);
  // Plans one item (a group: its head and members) of a unit for the decode workers.
  int extract_item(Unit* unit, uint32_t offset, size_t slice, size_t length);
  // Plans one member of a group behind head.
  bool write_member(uint32_t offset, const uint8_t* node, PlannedItem* head);
  bool PlanStore(uint32_t offset, const uint8_t* node, uint64_t data_at, PlannedItem* item);
  void Undecodable(uint32_t offset);
  void Stop();
  void Join();
  // Under the mutex, on the session thread: the failure a worker or the writer met becomes this
  // thread's record, which the session's result is reported with.
  void TakeWriteFailure() {
    if (write_failure.path.empty()) return;
    const int error = errno;
    platform::NoteWriteFailure(write_failure.path, write_failure.error);
    errno = error;
  }
  // Under the mutex.
  void Fail(const Unit* unit) {
    failed = true;
    if (failure == kResultSuccess && unit) failure = unit->block ? kResultBlockFile : kResultFetchItem;
    if (write_failure.path.empty() && unit) write_failure = unit->write_failure;
  }
};

// --- Decode workers ------------------------------------------------------------------------

void DownloadPipeline::State::Decode(Unit* unit) {
  const uint8_t* packed = unit->packed.get();
  if (unit->block) {
    if (!unit->block_out.allocate(unit->block_size)) {
      patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc, errcode:%d\r\n", "extract_block", __LINE__,
                ENOMEM);
      unit->failed = true;
      return;
    }
    if (!DecodeInto(packed, unit->packed_size, unit->block_out.get(), unit->block_size,
                    &client->bytes_fetched, unit->packed_size)) {
      if (checks.undecodable_block) checks.undecodable_block(client, unit->block_path.c_str(), unit->run_index);
      unit->failed = true;
    } else if (checks.block && checks.block(client, unit->block_path.c_str(), unit->run_index,
                                            unit->block_index, unit->block_out.get(), unit->block_size) != 0) {
      unit->failed = true;
    }
    return;
  }
  for (Stream& s : unit->streams) {
    if (!s.out.allocate(s.out_size)) {
      patch_log(kPatchLogError, kResultNoMemory, "%s:%d,mem_malloc, errcode:%d\r\n", "extract_item", __LINE__,
                ENOMEM);
      unit->failed = true;
      return;
    }
    const uint8_t* in = packed + s.in_at;
    if (s.raw) {
      const uint64_t have = s.prefix_only ? std::min<uint64_t>(s.in_length, s.out_size) : s.in_length;
      if (have != s.out_size) {
        patch_log(kPatchLogError, kResultDecode, "%s:%d,size mismatch, errcode:%d,size:%u,got:%llu\r\n",
                  "extract_item", __LINE__, 0, static_cast<unsigned>(s.out_size),
                  static_cast<unsigned long long>(have));
        Undecodable(s.items.front().offset);
        unit->failed = true;
        return;
      }
      std::memcpy(s.out.get(), in, s.out_size);
    } else if (!DecodeInto(in, s.in_length, s.out.get(), s.out_size)) {
      Undecodable(s.items.front().offset);
      unit->failed = true;
      return;
    }
    for (PlannedItem& item : s.items) {
      if (item.store == Store::kNothing) continue;
      uint8_t* data = s.out.get() + item.data_at;
      if (checks.item && checks.item(client, item.offset, data, item.size) != 0) {
        unit->failed = true;
        return;
      }
      if (item.store == Store::kDataFile && scramble) scramble_bytes(data, item.size);
    }
  }
  for (Stream& s : unit->streams)
    for (PlannedItem& item : s.items)
      if (item.store == Store::kRealFile && !WriteRealFile(item, s.out.get() + item.data_at)) {
        unit->failed = true;
        return;
      }
}

void DownloadPipeline::State::WorkerLoop() {
  for (;;) {
    Unit* unit = nullptr;
    bool skip = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      work.wait(lock, [&] { return !to_decode.empty() || stopping || writer_done; });
      if (to_decode.empty()) return;
      unit = to_decode.front();
      to_decode.pop_front();
      skip = stopping || failed;
    }
    if (skip) {
      unit->failed = true;
    } else {
      ForgetWriteFailure();
      Decode(unit);
      if (unit->failed) unit->write_failure = platform::LastWriteFailure();
    }
    // Given back before the unit is published as decoded: from then on the writer and the
    // session thread may finish with it and free it.
    unit->packed.reset();
    {
      std::lock_guard<std::mutex> lock(mutex);
      unit->decoded = true;
      in_flight -= unit->packed_size;
    }
    written.notify_one();
    progress.notify_all();
  }
}

// --- Writer --------------------------------------------------------------------------------

// Each folder once per session: what exists is not asked again.
void DownloadPipeline::State::MakeFolders(const std::string& folder) {
  if (folder.empty() || folders_made.count(folder)) return;
  MakeFolders(FolderOf(folder));
  folders_made.insert(folder);
  if (platform::DirectoryExists(folder)) return;
  // Its entry becomes durable with the real file it is made for, on the same file system.
  platform::CreateDirectoriesBeneath(folder, true);
}

// Stores one planned item: appended to the data file (its location is where it starts, the
// data file's end for an empty one); a real file, which a decode worker wrote, joins the
// group's sync. Nothing is flushed here; the group is made durable at once before any of its
// nodes is marked.
bool DownloadPipeline::State::write_item(PlannedItem& item, const uint8_t* data) {
  if (item.store == Store::kDataFile) {
    std::lock_guard<std::recursive_mutex> guard(client->mapdata_lock);
    if (!data_end_known && !client->mapdata.Size(&data_end)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n", "write_item",
                __LINE__, errno, item.path.c_str());
      return false;
    }
    data_end_known = true;
    if (data_end > kMaxDataFileOffset) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n", "write_item",
                __LINE__, EFBIG, item.path.c_str());
      return false;
    }
    if (item.size != 0 && !client->mapdata.WriteAt(data_end, data, item.size)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n", "write_item",
                __LINE__, errno, item.path.c_str());
      // Where the next append goes is unknown now.
      data_end_known = false;
      return false;
    }
    item.location = data_end;
    data_end += item.size;
    group.data_file = true;
    return true;
  }
  if (item.store != Store::kRealFile || item.durable || group.file_systems.count(item.file_system)) return true;
  // The first real file of this file system in the group: its handle serves the group's sync.
  platform::File file = platform::OpenBeneath(item.path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d,CreateFile, errcode:%d,filename:%s\r\n", "write_item", __LINE__,
              errno, item.path.c_str());
    return false;
  }
  group.file_systems.emplace(item.file_system, std::move(file));
  return true;
}

// A decode worker writes the real files of its unit once every item of it has passed its
// checks, many at once; they become durable with the writer's group. A file whose file system
// cannot be told is made durable on its own, with its folder's new entry.
bool DownloadPipeline::State::WriteRealFile(PlannedItem& item, const uint8_t* data) {
  {
    std::lock_guard<std::mutex> lock(folders_mutex);
    MakeFolders(FolderOf(item.path));
  }
  platform::File file = StoreRealFile(item.path, data, item.size, item.mtime);
  if (!file.valid()) return false;
  file.StartWriteBack();
  if (!file.FileSystemId(&item.file_system)) {
    if (!file.Sync() || !platform::SyncDirectoryOfBeneath(item.path)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", "write_item",
                __LINE__, errno);
      return false;
    }
    item.durable = true;
  }
  return file.Close();
}

bool DownloadPipeline::State::WriteUnit(Unit* unit) {
  if (unit->block) {
    if (!unit->file->WriteAt(unit->file_offset, unit->block_out.get(), unit->block_size)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile fail, errcode:%d\r\n", "extract_block",
                __LINE__, errno);
      return false;
    }
    if (std::find(group.block_files.begin(), group.block_files.end(), unit->file) ==
        group.block_files.end())
      group.block_files.push_back(unit->file);
    group.bytes += unit->block_size;
    return true;
  }
  for (Stream& s : unit->streams) {
    for (PlannedItem& item : s.items) {
      if (!write_item(item, s.out.get() + item.data_at)) return false;
      if (item.store != Store::kNothing) group.bytes += item.size;
    }
  }
  return true;
}

// Makes the group's real files durable, with the folder entries that name them: one sync of
// each file system they are on.
bool DownloadPipeline::State::SyncRealFiles() {
  bool ok = true;
  for (auto& [id, file] : group.file_systems) {
    (void)id;
    if (ok && !file.SyncFileSystem()) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", "write_item",
                __LINE__, errno);
      ok = false;
    }
    ok = file.Close() && ok;
  }
  group.file_systems.clear();
  return ok;
}

// Makes the open group durable and hands it to the session thread.
bool DownloadPipeline::State::Commit() {
  bool ok = true;
  if (group.data_file) {
    std::lock_guard<std::recursive_mutex> guard(client->mapdata_lock);
    if (!client->mapdata.Sync()) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", "extract_item",
                __LINE__, errno);
      ok = false;
    }
  }
  ok = SyncRealFiles() && ok;
  for (const auto& file : group.block_files) {
    if (ok && !file->Sync()) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", "extract_block",
                __LINE__, errno);
      ok = false;
    }
  }
  std::vector<std::unique_ptr<Unit>> units = std::move(group.units);
  group = Group{};
  if (units.empty()) return ok;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (ok)
      for (auto& unit : units) durable.push_back(std::move(unit));
    else
      Fail(units.front().get());
  }
  progress.notify_all();
  return ok;
}

void DownloadPipeline::State::WriterLoop() {
  for (;;) {
    std::unique_ptr<Unit> unit;
    bool end = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      auto ready = [&] {
        return (!pending.empty() && pending.front()->decoded) || stopping || failed ||
               (finishing && pending.empty());
      };
      if (group.units.empty()) {
        written.wait(lock, ready);
      } else if (!written.wait_until(lock, group.opened + kGroupAge, ready)) {
        lock.unlock();
        Commit();
        continue;
      }
      if (!pending.empty() && pending.front()->decoded && !stopping && !failed) {
        unit = std::move(pending.front());
        pending.pop_front();
      } else {
        end = true;
      }
    }
    if (end) break;
    ForgetWriteFailure();
    const bool ok = !unit->failed && WriteUnit(unit.get());
    if (!ok && unit->write_failure.path.empty()) unit->write_failure = platform::LastWriteFailure();
    {
      std::lock_guard<std::mutex> lock(mutex);
      in_flight -= unit->decoded_size;
    }
    progress.notify_all();
    for (Stream& s : unit->streams) s.out.reset();
    unit->block_out.reset();
    if (!ok) {
      // What was written before it still becomes durable and is marked.
      Commit();
      std::lock_guard<std::mutex> lock(mutex);
      Fail(unit.get());
      break;
    }
    if (group.units.empty()) group.opened = std::chrono::steady_clock::now();
    group.units.push_back(std::move(unit));
    if (group.bytes >= kGroupBytes) Commit();
  }
  Commit();
  {
    std::lock_guard<std::mutex> lock(mutex);
    writer_done = true;
  }
  work.notify_all();
  progress.notify_all();
}

// --- Session thread ------------------------------------------------------------------------

int DownloadPipeline::State::Apply(Unit* unit) {
  if (Mark(unit) != 0) return -1;
  // The progress counts what is done, not what is on its way.
  client->bytes_fetched += unit->credit;
  return 0;
}

int DownloadPipeline::State::Mark(Unit* unit) {
  if (unit->block) {
    uint8_t* entry = block_at(client, unit->block_index);
    if (!entry) return -1;
    const uint8_t before = entry[block_entry::kState];
    entry[block_entry::kState] = MY_STATE_DONE;
    if (client_update_block(client, unit->block_index, false) != 0) {
      entry[block_entry::kState] = before;
      return -1;
    }
    return 0;
  }
  for (Stream& s : unit->streams) {
    struct Backup {
      uint32_t offset;
      uint8_t bytes[kFixedSize - 1];
    };
    std::vector<Backup> backups;
    for (const PlannedItem& item : s.items) {
      uint8_t* node = node_at(client, item.offset);
      if (!node) return -1;
      Backup b{item.offset, {}};
      std::memcpy(b.bytes, node, sizeof b.bytes);
      backups.push_back(b);
      if (item.store == Store::kDataFile) Store32(node + kLocation, static_cast<uint32_t>(item.location));
      if (item.new_state) node[kState] = item.new_state;
    }
    // A group's members are written back last one first, its head last.
    bool ok = true;
    if (s.group) {
      for (size_t i = s.items.size(); ok && i-- > 1;) ok = client_update_item(client, s.items[i].offset) == 0;
      ok = ok && client_update_item(client, s.items[0].offset) == 0;
    } else {
      ok = client_update_item(client, s.items[0].offset) == 0;
    }
    if (!ok) {
      for (const Backup& b : backups) std::memcpy(node_at(client, b.offset), b.bytes, sizeof b.bytes);
      return -1;
    }
  }
  return 0;
}

int DownloadPipeline::State::ApplyDurable() {
  bool blocks = false;
  for (;;) {
    std::unique_ptr<Unit> unit;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (durable.empty()) break;
      unit = std::move(durable.front());
      durable.pop_front();
    }
    blocks = blocks || unit->block;
    if (Apply(unit.get()) != 0) {
      Stop();
      std::lock_guard<std::mutex> lock(mutex);
      Fail(unit.get());
      durable.clear();
      return -1;
    }
  }
  // The block entries marked here reach the disk together.
  if (blocks) {
    std::lock_guard<std::recursive_mutex> guard(client->map_lock);
    if (!client->map.Sync()) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", "client_update_block",
                __LINE__, errno);
      std::lock_guard<std::mutex> lock(mutex);
      failed = true;
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  return failed ? -1 : 0;
}

void DownloadPipeline::State::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  work.notify_all();
  written.notify_all();
}

void DownloadPipeline::State::Join() {
  written.notify_all();
  work.notify_all();
  if (writer.joinable()) writer.join();
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
  workers.clear();
}

// Waits until bytes more fit into the budget (or nothing is in flight), marking what becomes
// durable meanwhile; a large item alone, which will decode to decoded bytes, has the larger
// budget. 0, or -1 on a failure or a stop request.
int DownloadPipeline::State::Reserve(uint64_t bytes, uint64_t decoded) {
  const uint64_t budget =
      decoded > kMaxBatchedItem ? std::max(kInFlightBudget, kLargeItemsBudget + decoded) : kInFlightBudget;
  for (;;) {
    if (ApplyDurable() != 0) return -1;
    if (session_stop_requested()) {
      Stop();
      return -1;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (failed) return -1;
    if (in_flight == 0 || in_flight + bytes <= budget) {
      in_flight += bytes;
      return 0;
    }
    progress.wait_for(lock, kStopPoll);
  }
}

void DownloadPipeline::State::Launch(std::unique_ptr<Unit> unit) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    in_flight += unit->decoded_size;
    to_decode.push_back(unit.get());
    pending.push_back(std::move(unit));
  }
  work.notify_one();
}

// What write_item will do with an item that is to be stored: its real file or the data file.
// False when its path cannot be built.
bool DownloadPipeline::State::PlanStore(uint32_t offset, const uint8_t* node, uint64_t data_at,
                                        PlannedItem* item) {
  item->offset = offset;
  item->size = Load32(node + kSize);
  item->data_at = data_at;
  if (item_full_path(client, offset, &item->path) != 0) return false;
  item->mtime = Load64(node + kMtime);
  item->store = IsRealFile(node) ? Store::kRealFile : Store::kDataFile;
  item->new_state = item->store == Store::kRealFile ? MY_STATE_DONE : MY_STATE_MAPDATA;
  return true;
}

// A group head: an empty one is done unless it is stored already, one the configuration-file
// rule keeps is done with its bytes passed over, any other is stored by write_item.
bool DownloadPipeline::State::write_member(uint32_t offset, const uint8_t* node, PlannedItem* head) {
  head->offset = offset;
  head->size = Load32(node + kSize);
  if (head->size == 0) {
    if (node[kState] != MY_STATE_MAPDATA && node[kState] != MY_STATE_DONE) head->new_state = MY_STATE_DONE;
    return true;
  }
  ConfigFileRule rule = engine_state().process.config_files.rule;
  if (rule && rule(client, offset)) {
    head->new_state = MY_STATE_DONE;
    return true;
  }
  return PlanStore(offset, node, 0, head);
}

// Content of a signed release that cannot be read is a content failure: fetched once more.
void DownloadPipeline::State::Undecodable(uint32_t offset) {
  if (checks.undecodable_item) checks.undecodable_item(client, offset);
}

// Decides, on the session thread that owns the tree, what one fetched item (its packed bytes
// at slice in the unit) becomes; the decode workers undo its compression and write_item
// stores it. An item alone is stored whatever its size (an empty one too: the data file's end
// is its location, or its real file is made empty); a group's payload holds the head's bytes
// and then its members' in chain order, and members of size 0 and deleted ones take nothing
// from it. A deleted placeholder is never checked or stored: its bytes are passed over.
int DownloadPipeline::State::extract_item(Unit* unit, uint32_t offset, size_t slice, size_t length) {
  uint8_t* node = ItemAt(client, offset);
  if (!node) return -1;
  const uint8_t state = node[kState] & MY_STATE_MASK;
  const uint32_t packed = Load32(node + kPacked);
  if (state == MY_STATE_LIST_FIRST && packed <= kGroupHeaderSize) {
    if (!(node[kFlags] & MY_FLAG_DELETED))
      patch_log(kPatchLogNetwork, 0, "%s:%d, logical error\r\n", "extract_item", __LINE__);
    return 0;
  }
  if ((state == MY_STATE_NEED && code_is_raw(node[kKind]) && local_pack) ||
      (state != MY_STATE_NEED && state != MY_STATE_LIST_FIRST))
    return 0;
  Stream s;
  s.raw = code_is_raw(node[kKind]);
  if (state == MY_STATE_NEED) {
    s.in_at = slice;
    s.in_length = length;
    s.out_size = Load32(node + kSize);
    PlannedItem item;
    if (!PlanStore(offset, node, 0, &item)) return -1;
    s.items.push_back(std::move(item));
    unit->decoded_size += s.out_size;
    unit->streams.push_back(std::move(s));
    return 0;
  }
  // A group head: the blob's header names the payload and the first member.
  if (length < kGroupHeaderSize) return -1;
  const uint8_t* header = unit->packed.get() + slice;
  const uint32_t payload = Load32(header);
  const uint32_t first_member = Load32(header + 4);
  s.group = true;
  s.in_at = slice + kGroupHeaderSize;
  s.in_length = length - kGroupHeaderSize;
  s.out_size = payload;
  if (s.raw && local_pack) {
    // A local pack holds the payload as it is; it cannot be longer than the blob.
    if (payload > packed - kGroupHeaderSize) return -1;
    s.prefix_only = true;
  }
  const uint32_t head_size = Load32(node + kSize);
  if (head_size > payload) {
    patch_log(kPatchLogError, 0, "%s:%d, group payload short, errcode:%d,offset:%u\r\n", "extract_item",
              __LINE__, 0, offset);
    Undecodable(offset);
    return -1;
  }
  PlannedItem head;
  head.offset = offset;
  head.size = head_size;
  if (node[kFlags] & MY_FLAG_DELETED) {
    // Fetched only for its members: its real file, which the merge removed, stays removed.
    head.new_state = MY_STATE_DONE;
  } else if (!write_member(offset, node, &head)) {
    return -1;
  }
  s.items.push_back(std::move(head));
  uint64_t consumed = head_size;
  size_t members = 0;
  for (uint32_t member = first_member; member != kNone;) {
    uint8_t* m = ItemAt(client, member);
    if (!m || members + 2 > kMaxGroupItems || member == offset) {
      patch_log(kPatchLogError, 0, "%s:%d, bad group member, errcode:%d,offset:%u\r\n", "extract_item",
                __LINE__, 0, member);
      Undecodable(offset);
      return -1;
    }
    ++members;
    const uint32_t next = Load32(m + kPacked);
    const uint32_t size = Load32(m + kSize);
    PlannedItem item;
    item.offset = member;
    if (size > payload - consumed) {
      patch_log(kPatchLogError, 0, "%s:%d, group payload short, errcode:%d,offset:%u\r\n", "extract_item",
                __LINE__, 0, member);
      Undecodable(offset);
      return -1;
    }
    // Members are not subject to the configuration-file rule.
    if (size != 0 && !(m[kFlags] & MY_FLAG_DELETED) && !PlanStore(member, m, consumed, &item)) return -1;
    consumed += size;
    s.items.push_back(std::move(item));
    member = next;
  }
  unit->decoded_size += s.out_size;
  unit->streams.push_back(std::move(s));
  return 0;
}

// The items of one fetched unit, in the order of their packed bytes.
int DownloadPipeline::State::PlanItems(Unit* unit, const std::vector<uint32_t>& offsets,
                                       const std::vector<Range>& ranges) {
  size_t at = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (extract_item(unit, offsets[i], at, ranges[i].length) != 0) return -1;
    at += ranges[i].length;
  }
  return 0;
}

// --- Interface -----------------------------------------------------------------------------

void set_decode_threads(unsigned cap) { Settings().decode_cap = cap; }

unsigned decode_threads() {
  const unsigned cap = Settings().decode_cap;
  const unsigned cores = platform::ProcessorCount();
  return std::max(1u, cap ? std::min(cap, cores) : cores);
}

void set_content_checks(const ContentChecks& checks) {
  std::lock_guard<std::mutex> guard(Settings().checks_lock);
  Settings().checks = checks;
}

DownloadPipeline::DownloadPipeline(PatchClient* client) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.client = client;
  {
    std::lock_guard<std::mutex> guard(Settings().checks_lock);
    s.checks = Settings().checks;
  }
  s.scramble = client->header.version > kLastPlainVersion;
  s.local_pack = client->pack.valid();
  const unsigned count = decode_threads();
  for (unsigned i = 0; i < count; ++i) s.workers.emplace_back([&s] { s.WorkerLoop(); });
  s.writer = std::thread([&s] { s.WriterLoop(); });
}

DownloadPipeline::~DownloadPipeline() {
  state_->Stop();
  state_->Join();
  state_->ApplyDurable();
}

unsigned DownloadPipeline::workers() const { return static_cast<unsigned>(state_->workers.size()); }

int DownloadPipeline::SubmitItems(const std::vector<uint32_t>& offsets, bool batched) {
  State& s = *state_;
  auto unit = std::make_unique<Unit>();
  std::vector<Range> ranges;
  uint64_t total = 0;
  for (uint32_t offset : offsets) {
    const uint8_t* node = ItemAt(s.client, offset);
    if (!node) return -1;
    Range r;
    r.offset = Load32(node + kLocation);
    r.length = Load32(node + kPacked);
    ranges.push_back(r);
    total += r.length;
  }
  if (!batched) {
    // Alone: only an item the extraction would fetch is fetched.
    const uint8_t* node = ItemAt(s.client, offsets.at(0));
    const uint8_t state = node[kState] & MY_STATE_MASK;
    if ((state == MY_STATE_LIST_FIRST && ranges[0].length <= kGroupHeaderSize) ||
        (state == MY_STATE_NEED && code_is_raw(node[kKind]) && s.local_pack) ||
        (state != MY_STATE_NEED && state != MY_STATE_LIST_FIRST)) {
      s.client->bytes_fetched += ranges[0].length;
      return s.PlanItems(unit.get(), offsets, ranges);
    }
  }
  unit->credit = static_cast<uint32_t>(total);
  // What an item alone decodes to (a group's payload is known only once it is here).
  const uint8_t* first = ItemAt(s.client, offsets.at(0));
  const uint64_t decoded = !batched && (first[kState] & MY_STATE_MASK) == MY_STATE_NEED ? Load32(first + kSize) : 0;
  if (s.Reserve(batched ? kBatchBufferSize : total, decoded) != 0) return -1;
  unit->packed_size = batched ? kBatchBufferSize : total;
  bool fetched = unit->packed.allocate(unit->packed_size);
  if (fetched && batched)
    fetched = client_read_blocks(s.client, ranges.data(), static_cast<uint32_t>(ranges.size()),
                                 unit->packed.get()) >= 0;
  else if (fetched)
    fetched = client_read(s.client, unit->packed.get(), ranges[0].offset, ranges[0].length,
                          kWhichPack) == ranges[0].length;
  if (!fetched || s.PlanItems(unit.get(), offsets, ranges) != 0) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.in_flight -= unit->packed_size;
    return -1;
  }
  s.Launch(std::move(unit));
  return s.ApplyDurable();
}

int DownloadPipeline::SubmitBlock(uint32_t index, uint32_t run_index, const std::string& path,
                                  std::shared_ptr<platform::File> file) {
  State& s = *state_;
  const uint8_t* entry = block_at(s.client, index);
  if (!entry) return -1;
  if ((entry[block_entry::kState] & MY_STATE_MASK) != MY_STATE_BLOCKS) return 0;
  if (!network_enabled()) return -1;
  auto unit = std::make_unique<Unit>();
  unit->block = true;
  unit->block_index = index;
  unit->run_index = run_index;
  unit->block_path = path;
  unit->file_offset = Load32(entry + block_entry::kFileOffset);
  unit->block_size = Load32(entry + block_entry::kSize);
  const uint32_t pack_offset = Load32(entry + block_entry::kPackOffset);
  const uint32_t packed = Load32(entry + block_entry::kPackedSize);
  unit->file = std::move(file);
  unit->decoded_size = unit->block_size;
  if (s.Reserve(packed) != 0) return -1;
  unit->packed_size = packed;
  // A block is counted as it decodes, so the figure follows a large one. It is read in pieces
  // like every other request: one reply stays small, and its bytes reach the bar as they come.
  bool ok = unit->packed.allocate(packed);
  for (uint32_t done = 0; ok && done < packed;) {
    const uint32_t piece = std::min(packed - done, kBlockPiece);
    ok = !session_stop_requested() &&
         client_read(s.client, unit->packed.get() + done, pack_offset + done, piece, kWhichPackblock) == piece;
    done += piece;
  }
  if (!ok) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.in_flight -= packed;
    return -1;
  }
  s.Launch(std::move(unit));
  return s.ApplyDurable();
}

int DownloadPipeline::Finish() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.finishing = true;
  }
  s.written.notify_all();
  for (;;) {
    if (s.ApplyDurable() != 0) break;
    if (session_stop_requested()) {
      s.Stop();
      break;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.writer_done && s.durable.empty()) break;
    s.progress.wait_for(lock, kStopPoll);
  }
  s.Join();
  const int rc = s.ApplyDurable();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.TakeWriteFailure();
  return rc != 0 || s.failed || session_stop_requested() ? -1 : 0;
}

Result DownloadPipeline::Abandon(Result fallback) {
  State& s = *state_;
  s.Stop();
  s.Join();
  s.ApplyDurable();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.TakeWriteFailure();
  if (s.failure == kResultBlockFile) return kResultBlockFile;
  return s.failure != kResultSuccess ? s.failure : fallback;
}

DownloadPipeline* active_pipeline() { return engine_state().session.active_pipeline; }

ActivePipeline::ActivePipeline(DownloadPipeline* pipeline) { engine_state().session.active_pipeline = pipeline; }
ActivePipeline::~ActivePipeline() { engine_state().session.active_pipeline = nullptr; }

}  // namespace brimvale::patch
