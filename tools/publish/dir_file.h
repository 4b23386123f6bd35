// main.dir as the publisher reads and writes it: header, then the LZMA streams of the item
// tree, the block table and the level table, under one checksum.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch/format.h"

namespace brimvale::tools::publish {

// The block table with its level table, carried as the engine carries it.
struct BlockTable {
  std::vector<uint8_t> blocks, levels;
  uint32_t block_count = 0, level_count = 0, level_entry_count = 0;

  // A run entry for one block (required), or the run's end marker.
  void Append(uint8_t state, uint32_t file_offset, uint32_t size, uint32_t pack_offset, uint32_t packed);
  // An empty table with one level holding one entry: the engine carries it, never reads it.
  static BlockTable Fresh();
};

struct DirImage {
  patch::DirHeader header;
  std::vector<uint8_t> tree;  // the whole tree area (kTreeAreaSize), zero behind tree_size
  BlockTable table;
};

// Checks and decodes a directory file's bytes; *error says what is wrong, without a file name.
[[nodiscard]] bool DecodeDirImage(const std::vector<uint8_t>& image, DirImage* dir, std::string* error);

// The bytes of a directory file: HEADER's version, reserved bytes and layout stamp, with sizes,
// streams and checksum from TREE (its first TREE_SIZE bytes) and TABLE. False when LZMA fails.
[[nodiscard]] bool EncodeDirImage(patch::DirHeader header, const std::vector<uint8_t>& tree,
                                  uint32_t tree_size, const BlockTable& table, int level,
                                  std::vector<uint8_t>* image);

}  // namespace brimvale::tools::publish
