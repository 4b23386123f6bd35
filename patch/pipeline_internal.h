// What the download pipeline's parts share (pipeline.h): the units of work, their buffers and
// the pipeline's state. The planning (pipeline_plan.cc) runs on the session thread, the decode
// workers (pipeline_decode.cc) write real files (pipeline_real_files.cc), the writer
// (pipeline_writer.cc) makes groups durable, and the session thread marks them (pipeline.cc).
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "patch/engine_state.h"
#include "patch/format.h"
#include "patch/pipeline.h"
#include "patch/protocol.h"
#include "platform/file.h"

namespace brimvale::patch {
namespace pipeline_detail {

inline PipelineState& Settings() { return engine_state().process.pipeline; }

// The most one decoding step puts out.
inline constexpr size_t kDecodeStep = 1u << 20;
// An item decoded in pieces goes through a window of the dictionary's size (the stream may
// refer back that far) and, scrambled, a step's copy: what its unit holds instead of it.
inline constexpr size_t kPiecesWindow = kLzmaDictionary;
inline constexpr uint64_t kPiecesHeld = kPiecesWindow + kDecodeStep;
// Used-up packed bytes of a unit decoded in pieces are handed back in steps of at least this.
inline constexpr size_t kDiscardStep = 2u << 20;

// A unit's bytes, from the pool of pipeline_buffers.cc.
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
  bool allocate(uint64_t size);
  void reset();
  // Hands back the memory of whole pages at its start, up to used bytes; returns the bytes.
  size_t DiscardStart(size_t used);
  uint8_t* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t discarded_ = 0;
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
  uint64_t data_at = 0;  // its bytes in the stream's output
  Store store = Store::kNothing;
  uint8_t new_state = 0;  // 0: the state byte stays
  std::string path;       // real file
  uint64_t mtime = 0;
  uint64_t location = 0;  // data file: given by the session thread as the unit starts
  // Real file, written by a decode worker: the file system it is on, unless it was made
  // durable on its own.
  uint64_t file_system = 0;
  bool durable = false;
  bool written = false;  // data file: written at its location by a decode worker
};

// One packed stream of a unit: an item alone or a group blob.
struct Stream {
  size_t in_at = 0, in_length = 0;  // inside the unit's packed bytes
  uint64_t out_size = 0;
  bool raw = false;
  bool prefix_only = false;  // a raw group payload read from a local pack: take out_size bytes
  bool group = false;
  // An item alone larger than the window, bound for the data file: the decode worker writes
  // it at its location piece by piece as it decodes, and out holds only the window.
  bool in_pieces = false;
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
  size_t packed_discarded = 0;  // of its start, used up and handed back while it decodes
  uint64_t decoded_size = 0;
  uint32_t credit = 0;   // packed bytes the progress counts once the unit is marked
  bool decoded = false;  // under the state's mutex
  bool failed = false;
  // The file or folder whose failure failed it, from the thread that tried: the session thread
  // takes it over, so the launcher can name it.
  platform::WriteFailure write_failure;
};

// A write knows its file only by descriptor: the failure is recorded with the name, so that
// the launcher can say which file the disk had no room for, say. Keeps errno.
inline constexpr const char* kDataFileName = "main.mapdata";
inline void NoteFailedWrite(const std::string& path) { platform::NoteWriteFailure(path, errno); }

// The calling thread's record starts empty for each unit: a failure it recovered from earlier
// must not name the wrong file.
void ForgetWriteFailure();

bool IsRealFile(const uint8_t* node);

uint8_t* ItemAt(PatchClient* client, uint32_t offset);

// One raw LZMA stream of out_size bytes decoded through window, a ring (at least the
// dictionary's size when smaller than the output), each piece handed to put as it is decoded,
// with the output's bytes done so far and the input's used up (never read again); false when the stream does
// not decode (logged) or put fails.
bool DecodeInPieces(
    const uint8_t* in, size_t in_size, uint8_t* window, size_t window_size, uint64_t out_size,
    const std::function<bool(const uint8_t* piece, size_t size, uint64_t done, size_t used)>& put);

// One raw LZMA stream straight into its output, which doubles as the dictionary. With a
// counter, credit (packed bytes) is added to it in step with the output, so the figure follows
// a large block while it decodes.
bool DecodeInto(const uint8_t* in, size_t in_size, uint8_t* out, uint64_t out_size,
                std::atomic<uint32_t>* counter = nullptr, uint32_t credit = 0);

}  // namespace pipeline_detail

using namespace pipeline_detail;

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
  bool failed = false;                   // under the mutex; also set by the session thread
  Result failure = kResultSuccess;       // the result the first failed unit calls for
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
  // The session thread's: where the next data-file item goes. Each gets its place as its unit
  // starts, in the units' order, so that a decode worker can write one ahead of the writer.
  uint64_t data_end = 0;
  bool data_end_known = false;

  void Decode(Unit* unit);
  void WorkerLoop();
  void WriterLoop();
  bool WriteUnit(Unit* unit);
  bool write_item(PlannedItem& item, const uint8_t* data);
  bool WriteRealFile(PlannedItem& item, const uint8_t* data);
  bool WriteInPieces(Unit* unit, Stream& s);
  void MakeFolders(const std::string& folder);
  bool SyncRealFiles();
  bool Commit();

  // Session thread.
  int Apply(Unit* unit);
  int Mark(Unit* unit);
  int ApplyDurable();
  int Reserve(uint64_t bytes, uint64_t decoded = 0, bool in_pieces = false);
  bool InPieces(const uint8_t* node) const;
  void PlaceInDataFile(Unit* unit);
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

}  // namespace brimvale::patch
