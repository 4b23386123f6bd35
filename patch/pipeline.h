// The download pipeline of a session's fetching walk. The session thread fetches units of
// work in the walk's order (a batch of small items, one large item, one block of a block
// file); a pool of decode workers undoes their compression side by side and writes their real
// files; one writer thread stores the rest strictly in that order and makes each group of
// units durable at once (one flush of the data file and of each block file written, one sync
// of each file system that real files were written to, their new folder entries included);
// only then does the session thread write the group's nodes back to the map file, again in
// that order. A kill at any moment leaves no node marked whose content is not on disk, so the
// next session fetches exactly what is missing.
//
// Thread-safety: a DownloadPipeline is driven by the session thread alone, which alone
// touches the tree and the map file; workers and the writer see only their units. The
// content checks are called on the workers and must be thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patch/protocol.h"
#include "platform/file.h"

namespace brimvale::patch {

struct PatchClient;

// Decode workers of the next pipeline: the machine's cores, at most cap when it is nonzero,
// at least one.
void set_decode_threads(unsigned cap);
unsigned decode_threads();

// Checks of decoded content, called on a decode worker before any of it is written (so they
// must be thread-safe; the tree's names and links do not change while a pipeline runs).
// item: the node's tree offset; block: the block file's path, the block's place in its run
// and its index in the table. Nonzero fails the unit: it and everything after it stays in its
// fetch state and the session ends with an error. Unset by default.
struct ContentChecks {
  int (*item)(const PatchClient* client, uint32_t offset, const uint8_t* data, size_t size) = nullptr;
  int (*block)(const PatchClient* client, const char* path, uint32_t run_index, uint32_t index,
               const uint8_t* data, size_t size) = nullptr;
  // Told of fetched content that does not decode (for a group, offset is its head's): the
  // unit fails whatever these return.
  int (*undecodable_item)(const PatchClient* client, uint32_t offset) = nullptr;
  int (*undecodable_block)(const PatchClient* client, const char* path, uint32_t run_index) = nullptr;
};
void set_content_checks(const ContentChecks& checks);

class DownloadPipeline {
 public:
  explicit DownloadPipeline(PatchClient* client);
  ~DownloadPipeline();  // stops the threads; what is not durable yet stays unmarked
  DownloadPipeline(const DownloadPipeline&) = delete;
  DownloadPipeline& operator=(const DownloadPipeline&) = delete;

  // Fetches the items at these tree offsets (their pack ranges in one request when batched,
  // else the one item alone) and hands them on. 0, or -1 when this or an earlier unit failed.
  int SubmitItems(const std::vector<uint32_t>& offsets, bool batched);
  // Fetches block index (run_index in the run of the block file at path, open in file) and
  // hands it on. 0 or -1.
  int SubmitBlock(uint32_t index, uint32_t run_index, const std::string& path,
                  std::shared_ptr<platform::File> file);
  // Waits until everything submitted is durable and its nodes are written back. 0 or -1.
  int Finish();
  // Stops at once after a failure: what is written is made durable and marked, the rest is
  // dropped. Returns the result the failure calls for: 12 when a block failed, 11 when an
  // item did, otherwise fallback.
  [[nodiscard]] Result Abandon(Result fallback);

  unsigned workers() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The pipeline the current download walk feeds (null outside it): the batch flush, large
// items and block files go to it instead of being extracted one by one.
DownloadPipeline* active_pipeline();

// Makes a pipeline the active one for its lifetime.
class ActivePipeline {
 public:
  explicit ActivePipeline(DownloadPipeline* pipeline);
  ~ActivePipeline();
  ActivePipeline(const ActivePipeline&) = delete;
  ActivePipeline& operator=(const ActivePipeline&) = delete;
};

}  // namespace brimvale::patch
