// main.manifest: what the publisher keeps about a version for the next `update` (launchers
// never read it). Lines of text:
//   brimvale-publish manifest 1
//   version 0x...  /  block_threshold N  /  block_size N  /  extract GLOB (repeated)
//   item OFFSET HASH PATH          one per file, by its node offset
//   blocks OFFSET BLOCK_SIZE COUNT followed by COUNT lines "block HASH"
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/publish/common.h"
#include "tools/publish/entry.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {

struct BlockManifest {
  uint32_t block_size = 0;
  std::vector<Hash> hashes;
};

struct Manifest {
  uint64_t block_threshold = kDefaultBlockThreshold;
  uint32_t block_size = kUnstatedBlockSize;
  std::vector<std::string> extract_patterns;  // empty: a manifest from before they were stored
  std::unordered_map<uint32_t, Hash> hashes;  // node offset -> content hash
  std::unordered_map<uint32_t, BlockManifest> block_hashes;
};

// Parses TEXT; on failure *error says why, without the file's name.
[[nodiscard]] bool ParseManifest(const std::string& text, Manifest* manifest, std::string* error);

// The manifest of a version: every file entry of ENTRIES (by the node offset the plan gave it).
std::string FormatManifest(uint32_t version, uint64_t block_threshold, uint32_t block_size,
                           const std::vector<std::string>& extract, const std::vector<Entry>& entries);

}  // namespace brimvale::tools::publish
