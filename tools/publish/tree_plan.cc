#include "tools/publish/tree_plan.h"

#include <cstring>
#include <functional>
#include <unordered_map>

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

void WriteDirNode(std::vector<uint8_t>& tree, const Entry& e, uint32_t parent) {
  uint8_t* n = &tree[e.offset];
  n[p::dir_node::kKind] = p::kKindDirectory;
  p::Store32(n + p::dir_node::kParent, parent);
  p::Store32(n + p::dir_node::kNext, p::kNone);
  p::Store32(n + p::dir_node::kFirstChild, p::kNone);
  std::memcpy(n + p::dir_node::kName, e.name.data(), e.name.size());
  n[p::dir_node::kName + e.name.size()] = 0;
}

void WriteNewItemNode(std::vector<uint8_t>& tree, const Entry& e, uint32_t parent) {
  uint8_t* n = &tree[e.offset];
  n[p::item_node::kKind] = e.code;
  p::Store32(n + p::item_node::kParent, parent);
  p::Store32(n + p::item_node::kNext, p::kNone);
  std::memcpy(n + p::item_node::kName, e.stem.data(), e.stem.size());
  n[p::item_node::kName + e.stem.size()] = 0;
}

void WriteItemContent(std::vector<uint8_t>& tree, const Entry& e, uint8_t state, uint32_t revision) {
  uint8_t* n = &tree[e.offset];
  n[p::item_node::kState] =
      static_cast<uint8_t>(state | p::MY_FLAG_REQUIRED | (e.extract ? p::MY_FLAG_EXTRACT : 0));
  p::Store32(n + p::item_node::kSize, static_cast<uint32_t>(e.size));
  p::Store32(n + p::item_node::kRevision, revision);
  p::Store64(n + p::item_node::kMtime, static_cast<uint64_t>(e.mtime));
  p::Store32(n + p::item_node::kChecksum, e.crc);
  p::Store32(n + p::item_node::kLocation, e.location);
  p::Store32(n + p::item_node::kPacked, e.packed);
}

// The state of a rewritten file node; a group member's location and packed size become its
// anchor's offset and the next member's (kNone for the last).
uint8_t StateOf(const std::vector<Entry>& entries, const std::vector<Group>& groups, Entry* e) {
  if (e->cls == Class::kBlocks) return p::MY_STATE_BLOCKS;
  if (e->group < 0) return p::MY_STATE_NEED;
  const Group& g = groups[e->group];
  const size_t at = e->group_index;
  e->location = g.anchor;
  e->packed = at + 1 < g.members.size() ? entries[g.members[at + 1]].offset : p::kNone;
  return p::MY_STATE_LIST_MEMBER;
}

// A real file's kind without the real file: code 37 names the whole file, as codes from 40 on
// do for data-file items; every other code keeps its extension and loses only the flag (the
// state byte carries MY_FLAG_EXTRACT).
uint8_t DataFileKind(uint8_t code) {
  return code == p::kCodeNoExtension ? static_cast<uint8_t>(p::kExtensionCodes) : code;
}

}  // namespace

// The area has its full size from the start, so appending a node only raises the used size and
// never reallocates.
TreeImage TreeImage::Empty() { return TreeImage{std::vector<uint8_t>(p::kTreeAreaSize, 0), 0}; }

TreeImage TreeImage::Of(const Previous& prev) {
  return TreeImage{prev.image.tree, prev.image.header.tree_size};
}

bool LayoutNewNodes(const PrevIndex* index, SourceTree* tree, TreeImage* image, std::string* error) {
  std::unordered_map<uint32_t, uint32_t> tail;
  if (index) tail = index->chain_tail;
  std::function<bool(const std::vector<int>&, uint32_t)> place = [&](const std::vector<int>& children,
                                                                     uint32_t parent) -> bool {
    for (int i : children) {
      Entry& e = tree->entries[i];
      if (!e.is_new) continue;
      size_t length =
          e.is_dir ? p::dir_node::kFixedSize + e.name.size() : p::item_node::kFixedSize + e.stem.size();
      if (image->size + length > p::kTreeAreaSize) {
        *error = tree->SourcePath(e) + ": the item tree would grow beyond 2048000 bytes";
        return false;
      }
      e.offset = image->size;
      image->size += static_cast<uint32_t>(length);
      if (e.is_dir) {
        WriteDirNode(image->bytes, e, parent);
      } else {
        WriteNewItemNode(image->bytes, e, parent);
      }
      auto it = tail.find(parent);
      if (it == tail.end() || it->second == p::kNone) {
        if (parent != p::kNone) p::Store32(&image->bytes[parent + p::dir_node::kFirstChild], e.offset);
      } else {
        p::Store32(&image->bytes[it->second + p::item_node::kNext], e.offset);
      }
      tail[parent] = e.offset;
    }
    for (int i : children) {
      if (tree->entries[i].is_dir && !place(tree->entries[i].children, tree->entries[i].offset)) return false;
    }
    return true;
  };
  return place(tree->top, p::kNone);
}

bool LayoutAnchors(const SourceTree& tree, std::vector<Group>* groups, TreeImage* image, std::string* error) {
  for (Group& g : *groups) {
    const Entry& first = tree.entries[g.members.front()];
    const size_t length = p::item_node::kFixedSize + first.stem.size();
    if (image->size + length > p::kTreeAreaSize) {
      *error = tree.SourcePath(first) + ": the item tree would grow beyond 2048000 bytes";
      return false;
    }
    g.anchor = image->size;
    image->size += static_cast<uint32_t>(length);
    const uint32_t parent = g.parent < 0 ? p::kNone : tree.entries[static_cast<size_t>(g.parent)].offset;
    uint8_t* n = &image->bytes[g.anchor];
    n[p::item_node::kKind] = DataFileKind(first.code);
    p::Store32(n + p::item_node::kParent, parent);
    n[p::item_node::kFlags] = p::MY_FLAG_DELETED;
    n[p::item_node::kState] = p::MY_STATE_LIST_FIRST | p::MY_FLAG_REQUIRED;
    p::Store32(n + p::item_node::kRevision, 1);
    p::Store32(n + p::item_node::kChecksum, p::kNone);
    std::memcpy(n + p::item_node::kName, first.stem.data(), first.stem.size());
    n[p::item_node::kName + first.stem.size()] = 0;
    // In front: the directory's first child, or the next node after node 0 at the top.
    uint8_t* link = parent == p::kNone ? &image->bytes[p::item_node::kNext]
                                       : &image->bytes[parent + p::dir_node::kFirstChild];
    std::memcpy(n + p::item_node::kNext, link, 4);
    p::Store32(link, g.anchor);
  }
  return true;
}

void MarkDeletions(const PrevIndex& index, TreeImage* image, PublishSummary* summary) {
  for (const PrevNode& node : index.nodes) {
    // A node deleted in an earlier version is skipped, so its revision is not raised again and it
    // is not counted twice.
    if (node.matched || node.deleted) continue;
    // Directories get the flag alone and do not count as deleted items.
    if (node.is_dir) {
      image->bytes[node.offset + p::dir_node::kFlags] |= p::MY_FLAG_DELETED;
      continue;
    }
    if (node.code == p::kKindVacant || node.code == p::kKindReserved) continue;
    uint8_t* n = &image->bytes[node.offset];
    n[p::item_node::kFlags] |= p::MY_FLAG_DELETED;
    n[p::item_node::kState] = p::MY_STATE_DONE;
    p::Store32(n + p::item_node::kRevision, NextRevision(p::Load32(n + p::item_node::kRevision)));
    p::Store32(n + p::item_node::kLocation, 0);
    p::Store32(n + p::item_node::kPacked, 0);
    ++summary->deleted_items;
  }
}

void WritePlaceholders(const std::vector<Placeholder>& placeholders, TreeImage* image,
                       PublishSummary* summary) {
  for (const Placeholder& placeholder : placeholders) {
    uint8_t* n = &image->bytes[placeholder.offset];
    n[p::item_node::kKind] = DataFileKind(n[p::item_node::kKind]);
    n[p::item_node::kFlags] |= p::MY_FLAG_DELETED;
    n[p::item_node::kState] = p::MY_STATE_DONE;
    p::Store32(n + p::item_node::kRevision, NextRevision(p::Load32(n + p::item_node::kRevision)));
    if (placeholder.removed) ++summary->deleted_items;
  }
}

void RetireAnchors(const std::vector<uint32_t>& anchors, TreeImage* image) {
  for (uint32_t offset : anchors) {
    uint8_t* n = &image->bytes[offset];
    n[p::item_node::kState] = p::MY_STATE_DONE;
    p::Store32(n + p::item_node::kRevision, NextRevision(p::Load32(n + p::item_node::kRevision)));
    p::Store32(n + p::item_node::kLocation, 0);
    p::Store32(n + p::item_node::kPacked, 0);
  }
}

void WriteItemNodes(SourceTree* tree, const std::vector<Group>& groups, bool big, BlockTable* table,
                    TreeImage* image, PublishSummary* summary) {
  std::vector<uint8_t>& bytes = image->bytes;
  for (const Group& g : groups) {
    p::Store32(&bytes[g.anchor + p::item_node::kLocation], g.blob_offset);
    p::Store32(&bytes[g.anchor + p::item_node::kPacked], g.blob_size);
  }
  std::function<void(const std::vector<int>&)> visit = [&](const std::vector<int>& children) {
    for (int i : children) {
      Entry& e = tree->entries[i];
      if (e.is_dir) {
        if (e.rewrite && !e.is_new)
          bytes[e.offset + p::dir_node::kFlags] &= static_cast<uint8_t>(~p::MY_FLAG_DELETED);
        visit(e.children);
        continue;
      }
      uint32_t revision = e.is_new ? 1 : p::Load32(&bytes[e.offset + p::item_node::kRevision]);
      if (e.cls == Class::kBlocks && big) {
        e.location = table->block_count;
        e.packed = 0;
        for (const BlockOut& b : e.blocks) {
          table->Append(b.changed ? p::MY_STATE_BLOCKS : p::MY_STATE_DONE, b.file_offset, b.size,
                        b.pack_offset, b.packed);
        }
        table->Append(p::MY_STATE_BLOCK_END, 0, 0, 0, 0);
        if (!e.rewrite) {
          // Unchanged content: only the run's place in the new table moves.
          p::Store32(&bytes[e.offset + p::item_node::kLocation], e.location);
          continue;
        }
      }
      if (!e.rewrite) continue;
      if (!e.is_new) {
        bytes[e.offset + p::item_node::kFlags] &= static_cast<uint8_t>(~p::MY_FLAG_DELETED);
        revision = NextRevision(revision);
        ++summary->changed_items;
      } else if (e.replaces != p::kNone) {
        ++summary->changed_items;  // new content in a new node
      } else {
        ++summary->new_items;
      }
      uint8_t state = StateOf(tree->entries, groups, &e);
      WriteItemContent(bytes, e, state, revision);
    }
  };
  visit(tree->top);
}

}  // namespace brimvale::tools::publish
