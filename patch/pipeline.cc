#include "patch/pipeline.h"

#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/format.h"
#include "patch/pipeline_internal.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "platform/process.h"

namespace brimvale::patch {
namespace {

using namespace item_node;

// Fetched and decoded bytes not yet written; one unit larger than this still runs, alone.
constexpr uint64_t kInFlightBudget = 24u << 20;
// Large items fetched alone may have more in flight, so that several decode at once, within
// the process's memory cap of 64 MiB and twice its largest item: the units in flight hold up
// to this and the item's own size, or twice that for items decoded in pieces, which hold only
// their packed bytes and a window.
constexpr uint64_t kLargeItemsBudget = 32u << 20;
// The most of a block one request asks for.
constexpr uint32_t kBlockPiece = 256 * 1024;

// How often a waiting session thread looks for a stop request.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

}  // namespace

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
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n",
                "client_update_block", __LINE__, errno);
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
// durable meanwhile; a large item alone, which will decode to decoded bytes (in pieces or
// whole), has the larger budget. 0, or -1 on a failure or a stop request.
int DownloadPipeline::State::Reserve(uint64_t bytes, uint64_t decoded, bool in_pieces) {
  const uint64_t budget = decoded > kMaxBatchedItem
                              ? std::max(kInFlightBudget, kLargeItemsBudget + (in_pieces ? 2 : 1) * decoded)
                              : kInFlightBudget;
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

// Gives each data-file item of a unit its place, in the order the units start: the data file's
// end and the items before it. A data file whose end cannot be told fails the unit.
void DownloadPipeline::State::PlaceInDataFile(Unit* unit) {
  for (Stream& s : unit->streams) {
    for (PlannedItem& item : s.items) {
      if (item.store != Store::kDataFile) continue;
      if (!data_end_known) {
        std::lock_guard<std::recursive_mutex> guard(client->mapdata_lock);
        if (!client->mapdata.Size(&data_end)) {
          NoteFailedWrite(kDataFileName);
          unit->write_failure = platform::LastWriteFailure();
          patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n",
                    "write_item", __LINE__, errno, item.path.c_str());
          unit->failed = true;
          return;
        }
        data_end_known = true;
      }
      item.location = data_end;
      data_end += item.size;
    }
  }
}

void DownloadPipeline::State::Launch(std::unique_ptr<Unit> unit) {
  PlaceInDataFile(unit.get());
  {
    std::lock_guard<std::mutex> lock(mutex);
    in_flight += unit->decoded_size;
    to_decode.push_back(unit.get());
    pending.push_back(std::move(unit));
  }
  work.notify_one();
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
  const uint64_t decoded =
      !batched && (first[kState] & MY_STATE_MASK) == MY_STATE_NEED ? Load32(first + kSize) : 0;
  if (s.Reserve(batched ? kBatchBufferSize : total, decoded, !batched && s.InPieces(first)) != 0) return -1;
  unit->packed_size = batched ? kBatchBufferSize : total;
  bool fetched = unit->packed.allocate(unit->packed_size);
  if (fetched && batched)
    fetched = client_read_blocks(s.client, ranges.data(), static_cast<uint32_t>(ranges.size()),
                                 unit->packed.get()) >= 0;
  else if (fetched)
    fetched = client_read(s.client, unit->packed.get(), ranges[0].offset, ranges[0].length, kWhichPack) ==
              ranges[0].length;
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
    ok = !session_stop_requested() && client_read(s.client, unit->packed.get() + done, pack_offset + done,
                                                  piece, kWhichPackblock) == piece;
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

ActivePipeline::ActivePipeline(DownloadPipeline* pipeline) {
  engine_state().session.active_pipeline = pipeline;
}
ActivePipeline::~ActivePipeline() { engine_state().session.active_pipeline = nullptr; }

}  // namespace brimvale::patch
