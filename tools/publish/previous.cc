/*
 * Loads the previous version and makes it searchable for an update. LoadPrevious decodes the
 * directory file and the manifest, IndexPrevious walks the item tree into a list of nodes with
 * lookups by offset and by name, and ReadPrevGroups follows the group chains with the help of that
 * index. They have to run in this order, as each needs the result of the one before. Links read
 * from the files are checked for range and repeats, so a damaged chain ends in an error or an
 * unreadable group and not in an endless loop.
 */
#include "tools/publish/previous.h"

#include <cstring>
#include <set>

#include "platform/file.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

// Measures a node from its start to just past the NUL of its name: a 5 character name that starts
// k bytes in gives k + 6. The caller must have checked that offset lies inside the tree. Fails if
// the name would start past the end or has no NUL before it.
bool NodeLength(const std::vector<uint8_t>& tree, uint32_t tree_size, uint32_t offset, uint32_t* length,
                std::string* name) {
  bool dir = tree[offset] == p::kKindDirectory;
  size_t name_at = offset + (dir ? p::dir_node::kName : p::item_node::kName);
  if (name_at >= tree_size) return false;
  const void* nul = std::memchr(&tree[name_at], 0, tree_size - name_at);
  if (!nul) return false;
  size_t name_length = static_cast<const uint8_t*>(nul) - &tree[name_at];
  name->assign(reinterpret_cast<const char*>(&tree[name_at]), name_length);
  *length = static_cast<uint32_t>(name_at + name_length + 1 - offset);
  return true;
}

}  // namespace

bool LoadPrevious(const std::string& dir, Previous* prev, std::string* error) {
  prev->dir = dir;
  std::vector<uint8_t> image;
  std::string dir_path = dir + "/" + kPublishedDirFile;
  if (!ReadWholeFile(dir_path, &image, error)) return false;
  if (!DecodeDirImage(image, &prev->image, error)) {
    *error = dir_path + ": " + *error;
    return false;
  }
  // The manifest: what this publisher stored about each item's content.
  std::string manifest_path = dir + "/" + kPublishedManifestFile;
  std::vector<uint8_t> manifest;
  // Without the stored hashes an update could not tell unchanged files from changed ones, so a
  // manifest that can't be read is an error.
  if (!ReadWholeFile(manifest_path, &manifest, error)) {
    *error = manifest_path + ": missing; PREVIOUS must be a folder made by brimvale-publish";
    return false;
  }
  if (!ParseManifest(std::string(manifest.begin(), manifest.end()), &prev->manifest, error)) {
    *error = manifest_path + ": " + *error;
    return false;
  }
  return true;
}

// Climbs from the node to the top and puts each parent's name in front: c.txt, then b/c.txt, then
// a/b/c.txt. OFFSET must be in the index or kNone, which gives an empty path; at() throws for
// others.
std::string PrevIndex::PathOf(uint32_t offset) const {
  std::string path;
  while (offset != p::kNone) {
    const PrevNode& node = nodes[by_offset.at(offset)];
    path = path.empty() ? node.name : node.name + "/" + path;
    offset = node.parent;
  }
  return path;
}

bool IndexPrevious(const Previous& prev, PrevIndex* index, std::string* error) {
  const auto& tree = prev.image.tree;
  const uint32_t tree_size = prev.image.header.tree_size;
  std::set<uint32_t> seen;
  // (first node of a chain, its parent)
  std::vector<std::pair<uint32_t, uint32_t>> chains;
  // The root chain starts at offset 0. Chains of children wait in this list, so deep folders cost
  // no recursion.
  if (tree_size > 0) chains.emplace_back(0, p::kNone);
  while (!chains.empty()) {
    auto [offset, parent] = chains.back();
    chains.pop_back();
    while (offset != p::kNone) {
      uint32_t length = 0;
      std::string name;
      // The order matters: the range check comes before NodeLength reads the tree. A failed insert
      // means that the offset was reached before, through a loop or two links to one node.
      if (offset >= tree_size || !seen.insert(offset).second ||
          !NodeLength(tree, tree_size, offset, &length, &name)) {
        *error = prev.dir + ": the previous item tree is damaged near offset " + std::to_string(offset);
        return false;
      }
      PrevNode node;
      node.offset = offset;
      node.parent = parent;
      uint8_t kind = tree[offset];
      node.is_dir = kind == p::kKindDirectory;
      // Read with the item_node offset for folders too, as is kNext below, so both node layouts
      // must keep these fields in the same place.
      node.deleted = tree[offset + p::item_node::kFlags] & p::MY_FLAG_DELETED;
      if (node.is_dir) {
        node.name = name;
        uint32_t first_child = p::Load32(&tree[offset + p::dir_node::kFirstChild]);
        if (first_child != p::kNone) chains.emplace_back(first_child, offset);
      } else {
        node.code = kind;
        node.state = tree[offset + p::item_node::kState] & p::MY_STATE_MASK;
        // The tree stores the extension as the kind byte, so the full file name is put together
        // again here.
        node.name = name + p::extension_for_code(kind);
        // An anchor is a deleted node that still heads a group whose blob holds more than the
        // header.
        node.anchor = kind != p::kKindVacant && kind != p::kKindReserved && node.deleted &&
                      node.state == p::MY_STATE_LIST_FIRST &&
                      p::Load32(&tree[offset + p::item_node::kPacked]) > p::kGroupHeaderSize;
      }
      // Overwritten at each step, so it ends as the last node of the parent's chain. A folder
      // without children gets no entry.
      index->chain_tail[parent] = offset;
      // Vacant, reserved and anchor nodes stay out of by_name, so no source file can be paired
      // with them. They can still be found by offset.
      if (kind != p::kKindVacant && kind != p::kKindReserved && !node.anchor) {
        index->by_name[std::make_pair(parent, LowerAscii(node.name))].push_back(index->nodes.size());
      }
      // The size before push_back is the index this node is about to get, so the push has to come
      // after both lookups are filled.
      index->by_offset[offset] = index->nodes.size();
      index->nodes.push_back(std::move(node));
      offset = p::Load32(&tree[offset + p::item_node::kNext]);
    }
  }
  return true;
}

bool ReadPrevGroups(const Previous& prev, const PrevIndex& index, std::vector<PrevGroup>* groups,
                    std::string* error) {
  const std::string pack_path = prev.dir + "/" + kPublishedPackFile;
  platform::File pack =
      platform::File::Open(pack_path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t pack_size = 0;
  if (!pack.valid() || !pack.Size(&pack_size)) {
    *error = Errno(pack_path);
    return false;
  }
  const std::vector<uint8_t>& tree = prev.image.tree;
  for (const PrevNode& node : index.nodes) {
    // A deleted head counts only if it is an anchor.
    if (node.is_dir || (node.deleted && !node.anchor) || node.state != p::MY_STATE_LIST_FIRST) continue;
    const uint32_t location = p::Load32(&tree[node.offset + p::item_node::kLocation]);
    const uint32_t packed = p::Load32(&tree[node.offset + p::item_node::kPacked]);
    if (packed <= p::kGroupHeaderSize) continue;
    uint8_t header[p::kGroupHeaderSize];
    if (uint64_t{location} + packed > pack_size ||
        pack.ReadAt(location, header, sizeof header) != sizeof header) {
      *error = pack_path + ": shorter than its directory file says";
      return false;
    }
    PrevGroup group;
    group.head = node.offset;
    group.anchored = node.anchor;
    group.readable = true;
    std::set<uint32_t> seen = {node.offset};
    // The blob's header names the first member, and each member's kPacked names the next. If the
    // header says 300, node 300 says 420 and node 420 says kNone, the chain is {300, 420}.
    for (uint32_t member = p::Load32(header + 4); member != p::kNone;) {
      auto at = index.by_offset.find(member);
      // seen starts with the head, so a link back to it is caught as well. The length limit counts
      // members without the head.
      if (at == index.by_offset.end() || index.nodes[at->second].is_dir || !seen.insert(member).second ||
          group.chain.size() >= kGroupMaxItems) {
        group.readable = false;
        break;
      }
      group.chain.push_back(member);
      member = p::Load32(&tree[member + p::item_node::kPacked]);
    }
    // Only a broken anchor chain is fatal. Another head is passed on with readable false and the
    // members found up to the break.
    if (group.anchored && !group.readable) {
      *error = prev.dir + ": the group chain of the anchor at offset " + std::to_string(node.offset) +
               " is damaged; publish a new build";
      return false;
    }
    groups->push_back(std::move(group));
  }
  return true;
}

}  // namespace brimvale::tools::publish
