/*
 * Splits block files into fixed-size blocks and decides for each whether its packed data from the
 * previous version still serves. PlanBlocks works from the sizes and hashes already in the
 * entries; KeptBlock checks the old hashes and block table and copies the old pack position on a
 * match. The resulting changed flag selects the blocks that CompressAll packs.
 */
#include "tools/publish/block_plan.h"

#include <algorithm>

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

// The previous block entry kept for block K of E, or false.
bool KeptBlock(const Previous& prev, const BlockManifest& hashes, uint32_t first, const Entry& e, uint32_t k,
               BlockOut* b) {
  // Hashes made with another block size cover other byte ranges, and a file that grew has blocks
  // beyond the old list.
  if (hashes.block_size != e.block_size || k >= hashes.hashes.size() ||
      hashes.hashes[k] != e.block_hashes[k]) {
    return false;
  }
  const std::vector<uint8_t>& table = prev.image.table.blocks;
  // The sum is 64-bit, so a large FIRST cannot wrap round to a low index.
  uint64_t entry_at = (uint64_t{first} + k) * p::kBlockEntrySize;
  if (entry_at + p::kBlockEntrySize > table.size()) return false;
  const uint8_t* entry = &table[entry_at];
  if (entry[0] == p::MY_STATE_BLOCK_END || p::Load32(entry + p::block_entry::kFileOffset) != b->file_offset ||
      p::Load32(entry + p::block_entry::kSize) != b->size) {
    return false;
  }
  b->pack_offset = p::Load32(entry + p::block_entry::kPackOffset);
  b->packed = p::Load32(entry + p::block_entry::kPackedSize);
  return true;
}

}  // namespace

void PlanBlocks(const Previous* prev, SourceTree* tree, PublishSummary* summary) {
  for (Entry& e : tree->entries) {
    if (e.is_dir || e.cls != Class::kBlocks) continue;
    ++summary->block_files;
    const BlockManifest* prev_hashes = nullptr;
    uint32_t prev_first = p::kNone;
    if (prev && !e.is_new && e.prev_state == p::MY_STATE_BLOCKS) {
      auto it = prev->manifest.block_hashes.find(e.offset);
      if (it != prev->manifest.block_hashes.end()) prev_hashes = &it->second;
      prev_first = p::Load32(&prev->image.tree[e.offset + p::item_node::kLocation]);
    }
    uint32_t count = static_cast<uint32_t>(e.block_hashes.size());
    e.blocks.resize(count);
    for (uint32_t k = 0; k < count; ++k) {
      BlockOut& b = e.blocks[k];
      b.file_offset = k * e.block_size;
      // The last block may be short: 2500 bytes in blocks of 1000 give a third block at 2000 of
      // min(1000, 500) = 500 bytes.
      b.size = static_cast<uint32_t>(std::min<uint64_t>(e.block_size, e.size - b.file_offset));
      // KeptBlock compares the file offset and size in B, so both must be set first.
      b.changed = !(prev_hashes && KeptBlock(*prev, *prev_hashes, prev_first, e, k, &b));
      if (b.changed) {
        ++summary->blocks_packed;
      } else {
        ++summary->blocks_kept;
      }
    }
  }
}

}  // namespace brimvale::tools::publish
