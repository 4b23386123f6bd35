/*
 * Pairs source entries with the nodes of the previous version and judges what changed.
 * MatchPrevious walks the source tree from the top, looks up each entry under its parent's old
 * node, and lets Pair record the old offset and the differences. CheckSmallChange reads those
 * results and the matched marks, so it has to run after MatchPrevious.
 */
#include "tools/publish/match.h"

#include <functional>

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

// The node of the same name and kind under PARENT, a live one before a deleted one.
PrevNode* FindNode(PrevIndex* index, uint32_t parent, const Entry& e) {
  // The lookup ignores ASCII case but the loop compares the exact name, so Data.bin and data.bin
  // share a list without being paired.
  auto it = index->by_name.find({parent, LowerAscii(e.engine_name())});
  PrevNode* best = nullptr;
  for (size_t k = 0; it != index->by_name.end() && k < it->second.size(); ++k) {
    PrevNode& candidate = index->nodes[it->second[k]];
    bool same_kind = candidate.is_dir == e.is_dir && (e.is_dir || candidate.code == e.code) &&
                     candidate.name == e.engine_name();
    // The first candidate wins unless it is deleted and a live one follows. Nodes already matched
    // are passed over, so no node goes to two entries.
    if (same_kind && !candidate.matched && (!best || (best->deleted && !candidate.deleted)))
      best = &candidate;
  }
  return best;
}

void Pair(const Previous& prev, const PrevNode& node, Entry* e) {
  e->is_new = false;
  e->offset = node.offset;
  if (e->is_dir) {
    // A folder that was deleted and is back needs its node written again, though it has no content
    // to compare.
    e->rewrite = node.deleted;
    e->content_changed = false;
    return;
  }
  auto hash = prev.manifest.hashes.find(node.offset);
  bool was_blocks = node.state == p::MY_STATE_BLOCKS;
  const uint8_t* n = &prev.image.tree[node.offset];
  bool prev_extract = n[p::item_node::kState] & p::MY_FLAG_EXTRACT;
  // A deleted node counts as changed even if the bytes are the same, and so does one without a
  // stored hash, as nothing proves it equal.
  e->content_changed = node.deleted || hash == prev.manifest.hashes.end() || hash->second != e->hash ||
                       p::Load32(n + p::item_node::kSize) != e->size || prev_extract != e->extract ||
                       was_blocks != (e->cls == Class::kBlocks);
  e->rewrite = e->content_changed;
  e->prev_state = node.state;
}

}  // namespace

void MatchPrevious(const Previous& prev, PrevIndex* index, SourceTree* tree) {
  std::function<void(const std::vector<int>&, uint32_t, bool)> visit =
      [&](const std::vector<int>& children, uint32_t prev_parent, bool parent_known) {
        for (int i : children) {
          Entry& e = tree->entries[i];
          PrevNode* node = parent_known ? FindNode(index, prev_parent, e) : nullptr;
          if (node) {
            node->matched = true;
            Pair(prev, *node, &e);
          }
          // kNone is also the parent of the top level, so the flag is needed: without it, the
          // children of a new folder would be matched against top-level nodes.
          if (e.is_dir) visit(e.children, node ? node->offset : p::kNone, node != nullptr);
        }
      };
  visit(tree->top, p::kNone, true);
}

bool CheckSmallChange(const SourceTree& tree, const PrevIndex& index, std::string* error) {
  for (const Entry& e : tree.entries) {
    if (e.is_dir) continue;
    bool was_blocks = !e.is_new && e.prev_state == p::MY_STATE_BLOCKS;
    // Both sides count: a block file that is now published in another way is refused too.
    if ((e.cls == Class::kBlocks || was_blocks) && e.content_changed) {
      *error = tree.SourcePath(e) + ": a block file " + (e.is_new ? "was added" : "changed") +
               "; publish it as a big version change (change the upper 16 bits of the version)";
      return false;
    }
  }
  for (const PrevNode& node : index.nodes) {
    if (!node.matched && !node.deleted && !node.is_dir && node.state == p::MY_STATE_BLOCKS) {
      *error = tree.root + "/" + index.PathOf(node.offset) +
               ": a block file was removed; publish it as a big version change (change the upper "
               "16 bits of the version)";
      return false;
    }
  }
  return true;
}

}  // namespace brimvale::tools::publish
