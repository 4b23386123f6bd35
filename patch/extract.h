// Item extraction: fetches an item's packed bytes (alone, in a batch of small items, or as a
// group blob), undoes the compression, and stores the result in the data file or as a real
// file under the item's path; large real files are patched block by block.
//
// A node is written back to the map file only after its content is on disk; an item that
// fails keeps its fetch state, in memory and on disk.
//
// Thread-safety: the session's worker thread only (the batch and the configuration-file rule
// are the engine's process-wide state, engine_state.h; the rule and its checksums survive
// from one session to the next).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patch/streams.h"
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

// Pack reader: delivers [position, end) of the server's pack (which 0) or packblock (1).
// With a cache (a batch reply) it reads only from the cache, skips included; otherwise
// through client_read, and a skip sends nothing.
struct PackReader : Reader {
  uint64_t position = 0;
  uint64_t end = 0;
  const uint8_t* cache = nullptr;
  size_t cache_left = 0;
  PatchClient* client = nullptr;
  int which = 0;
  // When set, grows by the bytes as they arrive from the server (the progress of one block).
  std::atomic<uint32_t>* received = nullptr;
};

// The pack reader's read function: -1 on failure.
int _read_pack(Reader* reader, void* buffer, size_t* size);
PackReader make_pack_reader(PatchClient* client, int which, uint64_t position, uint64_t end);
PackReader make_cache_reader(PatchClient* client, const uint8_t* cache, size_t size);

// Fetches and stores the item at offset: through reader when given (its packed bytes come
// next from it), else from the pack range of the item. 0 or -1.
[[nodiscard]] int extract_item(PatchClient* client, uint32_t offset, Reader* reader);
// Decodes one block into file at its offset when the block is to be fetched. With the block
// file's path, the block (number run_index of its file) is checked against the release before
// it is marked done. 0 or -1.
[[nodiscard]] int extract_block(PatchClient* client, uint32_t index, platform::File* file,
                                const char* path = nullptr, uint32_t run_index = 0);
// Opens (creating) the block file at path and fetches its marked blocks, or in counting mode
// (bytes fetched is 0xFFFFFFFF) only counts them; sets the file's length. 0 or -1.
[[nodiscard]] int extract_block_file(PatchClient* client, const char* path, uint32_t offset);
// Writes an item's content as its real file at path, whose folders exist: created or
// replaced, runnable when the content is a native executable, with the item's times. Returns
// the file still open and not yet flushed (the caller flushes it before its node is marked),
// or an invalid one after a failure, logged as write_item logs it.
[[nodiscard]] platform::File store_real_file(const std::string& path, const uint8_t* data, size_t size,
                                             uint64_t mtime);
// Queues a small item for the next batch, extracts a big one at once; offset 0xFFFFFFFF only
// flushes the batch. 0 or -1.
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
