// Packing: reads the files to be sent, compresses them (items, group blobs, changed blocks)
// on many threads and appends the results to the pack and the packblock.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/publish/entry.h"
#include "tools/publish/pack.h"

namespace brimvale::tools::publish {

struct CompressOptions {
  int level = 5;  // LZMA level
  unsigned jobs = 1;
  std::FILE* progress = nullptr;
};

// A group blob: the 8-byte group header (content size, offset of the first chained member's
// node, kNone for none) and the members' bytes, one after the other, raw or as one LZMA
// stream.
[[nodiscard]] bool PackGroup(const std::vector<uint8_t>& content, uint32_t first_member, bool raw, int level,
                             std::vector<uint8_t>* packed);

// Packs every group, every rewritten item outside a group and every changed block, biggest
// first, and records where each landed (group blob_offset/blob_size, item location/packed,
// block pack_offset/packed). Every file read is checked against its hash, so a file that
// changed since the scan is refused.
[[nodiscard]] bool CompressAll(const CompressOptions& options, SourceTree* tree, std::vector<Group>* groups,
                               Appender* pack, Appender* packblock, std::string* error);

}  // namespace brimvale::tools::publish
