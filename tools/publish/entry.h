// What the publisher knows about each file and directory of the source tree: what the scan
// found, what the hashing read, and what the plan decided for its node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch/format.h"
#include "tools/publish/common.h"

namespace brimvale::tools::publish {

// How a file travels: nothing to send, in a group blob, as one item, block by block.
enum class Class { kEmpty, kSmall, kSingle, kBlocks };

struct BlockOut {
  uint32_t file_offset = 0, size = 0, pack_offset = 0, packed = 0;
  bool changed = true;
};

struct Entry {
  // scan
  std::string name;  // as in the source
  std::string rel;   // path below the source, "/"-separated
  bool is_dir = false;
  int parent = -1;  // index of the parent directory's entry, -1 at the top
  std::vector<int> children;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint8_t code = patch::kCodeNoExtension;
  std::string stem;  // name stored in the node
  bool extract = false;
  Class cls = Class::kSingle;

  // hashing
  uint32_t crc = patch::kNone;
  Hash hash{};
  std::vector<Hash> block_hashes;
  uint32_t block_size = 0;

  // plan
  uint32_t offset = patch::kNone;  // node offset
  bool is_new = true;
  uint8_t prev_state = 0;  // the previous node's state, when there is one
  bool rewrite = true;     // node written with new content and revision
  bool content_changed = true;
  uint32_t location = 0, packed = 0;
  std::vector<BlockOut> blocks;
  int group = -1;
  uint32_t group_index = 0;  // place in its group's chain
  // A changed member of a group that stays gets a new node; its old one stays in the group's
  // chain as a placeholder.
  uint32_t replaces = patch::kNone;

  std::string engine_name() const { return is_dir ? name : stem + patch::extension_for_code(code); }
};

// Small files sent together in one blob of the pack. The blob is reached through an anchor:
// a deleted, empty head node of its own, so that no file's change ever touches the head and
// a group never has to be sent again for one of its files (see PlanGroups).
struct Group {
  std::vector<int> members;        // entry indexes, in chain order
  bool raw = false;                // members whose kind is stored uncompressed
  int parent = -1;                 // the members' directory entry, -1 at the top
  uint32_t anchor = patch::kNone;  // the anchor's node offset, once laid out
  uint32_t blob_offset = 0, blob_size = 0;
};

// The scanned tree: entries in scan order (a directory's children after it), `top` the
// entries directly below the source.
struct SourceTree {
  std::string root;
  std::vector<Entry> entries;
  std::vector<int> top;
  std::string SourcePath(const Entry& e) const { return root + "/" + e.rel; }
};

}  // namespace brimvale::tools::publish
