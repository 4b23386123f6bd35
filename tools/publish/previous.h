// The previous version of an `update`: its directory file and manifest, and an index of its
// item tree by offset and by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/publish/dir_file.h"
#include "tools/publish/manifest.h"

namespace brimvale::tools::publish {

struct Previous {
  std::string dir;
  DirImage image;
  Manifest manifest;
};

// Reads DIR/main.dir and DIR/main.manifest; *error names the file at fault.
[[nodiscard]] bool LoadPrevious(const std::string& dir, Previous* prev, std::string* error);

// One node of the previous tree, found by walking it.
struct PrevNode {
  uint32_t offset = 0;
  uint32_t parent = patch::kNone;
  bool is_dir = false;
  bool deleted = false;
  uint8_t code = 0;
  uint8_t state = 0;
  std::string name;  // engine name (with extension)
  // A group's anchor: a deleted head that still carries a blob. It stands for no file, so no
  // source file is ever matched with it.
  bool anchor = false;
  bool matched = false;  // set by the match against the source
};

struct PrevIndex {
  std::vector<PrevNode> nodes;
  std::unordered_map<uint32_t, size_t> by_offset;
  // (parent, lower-case name) -> nodes; a name can repeat once a node was deleted
  std::map<std::pair<uint32_t, std::string>, std::vector<size_t>> by_name;
  std::unordered_map<uint32_t, uint32_t> chain_tail;  // parent -> last child

  // The "/"-separated engine path of the node at OFFSET.
  std::string PathOf(uint32_t offset) const;
};

// Walks the previous tree from offset 0; a loop, an offset out of range or a name without its
// end is "damaged".
[[nodiscard]] bool IndexPrevious(const Previous& prev, PrevIndex* index, std::string* error);

// A group of the previous version as the engine walks it: the head (a live file, or an
// anchor) and the nodes its blob chains, in the blob's order (nodes left in the chain as
// placeholders included).
struct PrevGroup {
  uint32_t head = patch::kNone;
  bool anchored = false;
  std::vector<uint32_t> chain;
  bool readable = false;  // false: the chain leaves the tree, loops or is too long
};

// Every group head of the previous version (live ones and anchors) with its chain, read from
// the blob headers in PREV's main.pack. An anchor's chain that does not read is damage: its
// blob cannot be given up without touching the file its name shares.
[[nodiscard]] bool ReadPrevGroups(const Previous& prev, const PrevIndex& index,
                                  std::vector<PrevGroup>* groups, std::string* error);

}  // namespace brimvale::tools::publish
