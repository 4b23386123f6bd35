/*
 * Converts main.dir between its bytes and its decoded tree and tables. Both directions use one
 * layout: the header, then the tree, block and level streams back to back, so each stream's
 * position follows from the sizes before it. BlockTable collects the entries that EncodeDirImage
 * compresses, and DecodeDirImage compares the checksum before it decodes a stream.
 */
#include "tools/publish/dir_file.h"

#include <algorithm>

#include "tools/common/lzma_decoder.h"
#include "tools/common/lzma_encoder.h"

namespace brimvale::tools::publish {

namespace p = brimvale::patch;

void BlockTable::Append(uint8_t state, uint32_t file_offset, uint32_t size, uint32_t pack_offset,
                        uint32_t packed) {
  uint8_t entry[p::kBlockEntrySize] = {};
  // The end marker is stored without the flag, so that KeptBlock can recognise it by comparing the
  // whole byte.
  entry[0] = state == p::MY_STATE_BLOCK_END ? state : static_cast<uint8_t>(state | p::MY_FLAG_REQUIRED);
  // An end marker's other fields stay zero, whatever the caller passes.
  if (state != p::MY_STATE_BLOCK_END) {
    p::Store32(entry + p::block_entry::kFileOffset, file_offset);
    p::Store32(entry + p::block_entry::kSize, size);
    p::Store32(entry + p::block_entry::kPackOffset, pack_offset);
    p::Store32(entry + p::block_entry::kPackedSize, packed);
  }
  blocks.insert(blocks.end(), entry, entry + sizeof entry);
  ++block_count;
}

BlockTable BlockTable::Fresh() {
  BlockTable table;
  table.levels.assign(p::kLevelEntrySize, 0);
  p::Store32(&table.levels[4], p::kNone);
  table.level_count = 1;
  table.level_entry_count = 1;
  return table;
}

// On failure DIR may already be partly filled, so its content must not be used.
bool DecodeDirImage(const std::vector<uint8_t>& image, DirImage* dir, std::string* error) {
  if (image.size() < p::kDirHeaderSize) {
    *error = "not a directory file";
    return false;
  }
  dir->header = p::DirHeader::Parse(image.data());
  const p::DirHeader& h = dir->header;
  if (p::dir_image_checksum(image.data(), image.size()) != h.checksum) {
    *error = "checksum mismatch";
    return false;
  }
  uint64_t at = p::kDirHeaderSize;
  // AT moves on after each stream, so the calls below must keep the file's order of tree, blocks,
  // levels; || runs them left to right and stops at the first failure.
  auto decode = [&](uint32_t stream_size, uint64_t expected, std::vector<uint8_t>* out) {
    if (at + stream_size > image.size() || expected > (1ull << 31)) return false;
    bool ok = lzma_decode_raw(image.data() + at, stream_size, static_cast<size_t>(expected), out);
    at += stream_size;
    return ok;
  };
  std::vector<uint8_t> tree;
  BlockTable& table = dir->table;
  // The tree size is held to the tree area first, since the copy below goes into a buffer of just
  // that size. A block or level stream size of 0 stands for an empty table, as EncodeDirImage
  // writes it.
  if (h.tree_size > p::kTreeAreaSize || !decode(h.tree_stream_size, h.tree_size, &tree) ||
      (h.block_stream_size &&
       !decode(h.block_stream_size, uint64_t{h.block_count} * p::kBlockEntrySize, &table.blocks)) ||
      (h.level_stream_size &&
       !decode(h.level_stream_size, uint64_t{h.level_entry_count} * p::kLevelEntrySize, &table.levels))) {
    *error = "a stream does not decode";
    return false;
  }
  table.block_count = h.block_count;
  table.level_count = h.level_count;
  table.level_entry_count = h.level_entry_count;
  dir->tree.assign(p::kTreeAreaSize, 0);
  std::copy(tree.begin(), tree.end(), dir->tree.begin());
  return true;
}

bool EncodeDirImage(p::DirHeader h, const std::vector<uint8_t>& tree, uint32_t tree_size,
                    const BlockTable& table, int level, std::vector<uint8_t>* image) {
  LzmaOptions lzma;
  lzma.level = level;
  std::vector<uint8_t> tree_stream, block_stream, level_stream;
  if (!lzma_encode_raw(tree.data(), tree_size, lzma, &tree_stream) ||
      (!table.blocks.empty() &&
       !lzma_encode_raw(table.blocks.data(), table.blocks.size(), lzma, &block_stream)) ||
      (!table.levels.empty() &&
       !lzma_encode_raw(table.levels.data(), table.levels.size(), lzma, &level_stream))) {
    return false;
  }
  h.tree_size = tree_size;
  h.tree_stream_size = static_cast<uint32_t>(tree_stream.size());
  h.block_count = table.block_count;
  h.block_stream_size = static_cast<uint32_t>(block_stream.size());
  h.level_count = table.level_count;
  h.level_entry_count = table.level_entry_count;
  h.level_stream_size = static_cast<uint32_t>(level_stream.size());
  image->assign(p::kDirHeaderSize, 0);
  image->insert(image->end(), tree_stream.begin(), tree_stream.end());
  image->insert(image->end(), block_stream.begin(), block_stream.end());
  image->insert(image->end(), level_stream.begin(), level_stream.end());
  // The checksum is computed over the image with its header in place, so the header is written
  // twice: first with the sizes and a zero checksum, then with the result.
  h.checksum = 0;
  h.Serialize(image->data());
  h.checksum = p::dir_image_checksum(image->data(), image->size());
  h.Serialize(image->data());
  return true;
}

}  // namespace brimvale::tools::publish
