// Item extraction: the download walk's entry to the download pipeline (pipeline.h), the
// session's only extraction. Small items are queued into batches, large ones and the blocks of
// block files go alone; the pipeline fetches, decodes and stores them and marks each node or
// block only once its content is durable. An item that fails keeps its fetch state, in memory
// and on disk.
//
// Thread-safety: the session's worker thread only (the batch and the configuration-file rule
// are the engine's process-wide state, engine_state.h; the rule and its checksums survive
// from one session to the next).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace brimvale::patch {

struct PatchClient;

// Items above this packed size are fetched alone; a batch holds at most kBatchBytes of
// packed content and kMaxBatchItems items.
inline constexpr uint32_t kMaxBatchedItem = 128 * 1024;
inline constexpr uint32_t kBatchBytes = 256 * 1024;
inline constexpr uint32_t kMaxBatchItems = 1024;
inline constexpr uint32_t kMaxGroupItems = 1024;  // head included
// Locations in the data file are 32-bit.
inline constexpr uint64_t kMaxDataFileOffset = 0xFFFFFFFFull;

// Hands block index (number run_index of the run of the block file at path, open in file) to
// the active pipeline. 0 or -1.
[[nodiscard]] int extract_block(PatchClient* client, uint32_t index, uint32_t run_index,
                                const std::string& path, std::shared_ptr<platform::File> file);
// Opens (creating) the block file at path and fetches its marked blocks through the active
// pipeline, or in counting mode (bytes fetched is 0xFFFFFFFF) only counts them; sets the
// file's length. 0 or -1.
[[nodiscard]] int extract_block_file(PatchClient* client, const char* path, uint32_t offset);
// Queues a small item for the next batch, hands a big one to the active pipeline at once;
// offset 0xFFFFFFFF only flushes the batch. 0, or -1 (also outside a download walk: the
// fetching needs an active pipeline).
[[nodiscard]] int queue_item(PatchClient* client, uint32_t offset);
// Empties the batch without fetching (the start of a download walk).
void reset_batch();
// What the batch holds: items and packed bytes (tests).
size_t batch_items();
uint64_t batch_bytes();

// Creates every directory named by the text before each "\" or "/" of path.
bool create_directories_for(std::string_view path);

// The configuration-file rule: nonzero keeps the local file of the item at offset. Unset
// until a version upgrade switches it on.
using ConfigFileRule = int (*)(PatchClient* client, uint32_t offset);
void set_config_file_rule(ConfigFileRule rule);
// The rule the upgrade uses: keeps CustomKeys.xml (code 8) when its checksum equals the
// recorded one, GameClient.config (code 26) when none was recorded or it equals the recorded
// one. Names compare case-insensitively.
int keep_local_config_file(PatchClient* client, uint32_t offset);
// Records the installed checksum of an item when it is one of the two files above.
void record_config_file_checksum(std::string_view name, unsigned code, uint32_t checksum);
uint32_t recorded_game_client_checksum();

}  // namespace brimvale::patch
