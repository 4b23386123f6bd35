/*
 * Turns the items and block files met by the download walk into work for the active pipeline.
 * extract_block_file submits a block file's required blocks one by one; queue_item skips, submits
 * or batches the other items. The batch lives in the engine's session state, so a walk starts with
 * reset_batch and ends with queue_item(kNone), or the last small items stay unsubmitted. The
 * remaining functions decide whether a local configuration file is kept, by comparing an item's
 * checksum with one recorded earlier.
 */
#include "patch/extract.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/pipeline.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session_params.h"
#include "platform/beneath.h"

namespace brimvale::patch {
namespace {

using namespace item_node;

Batch& TheBatch() { return engine_state().session.batch; }
ConfigFileState& ConfigFiles() { return engine_state().process.config_files; }

// An item node (not a directory or vacant node) that lies inside the tree.
const uint8_t* ItemAt(PatchClient* client, uint32_t offset) {
  const uint8_t* node = node_at(client, offset);
  if (!node || node[kKind] == kKindDirectory || node[kKind] == kKindVacant) return nullptr;
  return node;
}

// The pipeline of the running download walk; fetching needs one.
DownloadPipeline* Pipeline(const char* function, int line) {
  DownloadPipeline* pipeline = active_pipeline();
  if (!pipeline) patch_log(kPatchLogNetwork, 0, "%s:%d, logical error\r\n", function, line);
  return pipeline;
}

// Opens a block file to patch it in place. An empty directory at its path is what an upgrade
// leaves where a folder became a file: it goes, and the open is tried once more.
platform::File OpenBlockFile(const char* path) {
  platform::File file =
      SysCreateFileA(path, platform::Access::kReadWrite, platform::Disposition::kOpenAlways);
  // Any other failure goes back with errno as the open left it, for the caller's log.
  if (file.valid() || errno != EISDIR) return file;
  // The removal can change errno, and the caller should log why the open failed.
  const int error = errno;
  if (!platform::RemoveEmptyDirectoryBeneath(path)) {
    errno = error;
    return file;
  }
  return SysCreateFileA(path, platform::Access::kReadWrite, platform::Disposition::kOpenAlways);
}

// The batch is emptied before its items are submitted, so a failed submission does not leave them
// queued for the next flush.
int FlushBatch(DownloadPipeline* pipeline) {
  Batch& batch = TheBatch();
  if (batch.entries.empty()) return 0;
  std::vector<uint32_t> offsets;
  offsets.reserve(batch.entries.size());
  for (const BatchEntry& e : batch.entries) offsets.push_back(e.offset);
  batch.entries.clear();
  batch.bytes = 0;
  return pipeline->SubmitItems(offsets, true);
}

}  // namespace

int extract_block(PatchClient*, uint32_t index, uint32_t run_index, const std::string& path,
                  std::shared_ptr<platform::File> file) {
  DownloadPipeline* pipeline = Pipeline(__func__, __LINE__);
  return pipeline ? pipeline->SubmitBlock(index, run_index, path, std::move(file)) : -1;
}

int extract_block_file(PatchClient* client, const char* path, uint32_t offset) {
  const uint8_t* node = ItemAt(client, offset);
  if (!node) return -1;
  // Counting needs no pipeline, but the file is still opened, created if absent, and set to its
  // length.
  const bool counting = client->bytes_fetched == kNone;
  DownloadPipeline* pipeline = counting ? nullptr : Pipeline(__func__, __LINE__);
  if (!counting && !pipeline) return -1;
  create_directories_for(path);
  // The pipeline's blocks write through their own share of the file after this returns.
  auto file = std::make_shared<platform::File>(OpenBlockFile(path));
  if (!file->valid()) {
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d,CreateFile:%s, errcode:%d\r\n", __func__, __LINE__,
              path, errno);
    return -1;
  }
  // Bounds every block submitted below and is also the file's final length, so truncating while
  // blocks are still pending cuts off none of their bytes.
  const uint32_t size = Load32(node + kSize);
  const uint32_t first = Load32(node + kLocation);
  uint32_t count = 0;
  if (!block_run(client, first, &count)) {
    patch_log(kPatchLogNetwork, 0, "%s:%d,extract_block:%s, errcode:%d\r\n", __func__, __LINE__, path, 0);
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = block_at(client, first + i);
    const uint8_t state = entry[block_entry::kState];
    // Blocks passed over here still advance i, so the run index handed on stays the block's place
    // in the whole run.
    if ((state & MY_STATE_MASK) != MY_STATE_BLOCKS || !(state & MY_FLAG_REQUIRED)) continue;
    if (counting) {
      client->bytes_to_fetch += Load32(entry + block_entry::kPackedSize);
      continue;
    }
    // A block must lie inside the file it patches.
    const bool inside =
        uint64_t{Load32(entry + block_entry::kFileOffset)} + Load32(entry + block_entry::kSize) <= size;
    // The sum above is taken in 64 bits: in 32 bits, offset 0xFFFFFFF0 plus size 0x20 would wrap
    // to 0x10 and pass. A failure ends the loop, but blocks already submitted are not withdrawn.
    if (!inside || extract_block(client, first + i, i, path, file) != 0) {
      patch_log(kPatchLogNetwork, 0, "%s:%d,extract_block:%s, errcode:%d\r\n", __func__, __LINE__, path,
                errno);
      return -1;
    }
  }
  // A longer file left from before would keep its stale end.
  if (!file->Truncate(size)) {
    platform::NoteWriteFailure(path, errno);  // past a size limit, say: the player is told which file
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,SetEndOfFile:%s, errcode:%d\r\n", __func__, __LINE__,
              path, errno);
    return -1;
  }
  return 0;
}

int queue_item(PatchClient* client, uint32_t offset) {
  DownloadPipeline* pipeline = Pipeline(__func__, __LINE__);
  if (!pipeline) return -1;
  if (offset == kNone) return FlushBatch(pipeline);
  const uint8_t* node = ItemAt(client, offset);
  if (!node) return -1;
  const uint8_t state = item_state(node);
  const uint32_t packed = Load32(node + kPacked);
  // A raw item in MY_STATE_NEED is passed over only while client->pack is valid; otherwise it is
  // fetched like the rest.
  if ((state == MY_STATE_NEED && code_is_raw(node[kKind]) && client->pack.valid()) ||
      state == MY_STATE_MAPDATA || state == MY_STATE_DONE || state == MY_STATE_LIST_MEMBER) {
    // Nothing to fetch: done at once for the progress too.
    client->bytes_fetched += packed;
    return 0;
  }
  // A large item goes alone, at once.
  if (packed > kMaxBatchedItem) return pipeline->SubmitItems({offset}, false);
  Batch& batch = TheBatch();
  // Flushes before adding: with 200 KiB queued, a 100 KiB item sends the old batch off and starts
  // a new one. Items here are at most 128 KiB, so one always fits an empty batch and the 256 KiB
  // limit holds.
  if (batch.entries.size() >= kMaxBatchItems || batch.bytes + packed > kBatchBytes)
    if (FlushBatch(pipeline) != 0) return -1;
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

bool create_directories_for(std::string_view path) { return platform::CreateDirectoriesBeneath(path, false); }

void set_config_file_rule(ConfigFileRule rule) { ConfigFiles().rule = rule; }

// The two files differ when nothing is recorded: GameClient is then kept, CustomKeys is not,
// unless its checksum itself equals kNone. An offset that names no item gives 0.
int keep_local_config_file(PatchClient* client, uint32_t offset) {
  const uint8_t* node = ItemAt(client, offset);
  if (!node) return 0;
  std::string_view name = node_name(node);
  const uint32_t checksum = Load32(node + kChecksum);
  if (node[kKind] == kCodeXml && equals_ignore_case(name, "CustomKeys"))
    return checksum == ConfigFiles().custom_keys_checksum ? 1 : 0;
  if (node[kKind] == kCodeConfig && equals_ignore_case(name, "GameClient")) {
    // Read once, so both tests below see the same value.
    uint32_t recorded = ConfigFiles().game_client_checksum;
    return recorded == kNone || checksum == recorded ? 1 : 0;
  }
  return 0;
}

// Name and code must both match, or nothing is recorded. The values outlast reset_session_state;
// reset_engine_state clears them.
void record_config_file_checksum(std::string_view name, unsigned code, uint32_t checksum) {
  if (code == kCodeXml && equals_ignore_case(name, "CustomKeys"))
    ConfigFiles().custom_keys_checksum = checksum;
  if (code == kCodeConfig && equals_ignore_case(name, "GameClient"))
    ConfigFiles().game_client_checksum = checksum;
}

uint32_t recorded_game_client_checksum() { return ConfigFiles().game_client_checksum; }

}  // namespace brimvale::patch
