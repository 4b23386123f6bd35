#include "tools/publish/group_plan.h"

#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

// The entry whose node lies at offset 0, or -1: a new tree starts with the first entry at the
// top. An anchor is linked in behind that node, which cannot move, so it joins no group.
int FirstNodeEntry(const Previous* prev, const SourceTree& tree) {
  if (!prev || prev->image.header.tree_size == 0) return tree.top.empty() ? -1 : tree.top.front();
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    if (!tree.entries[i].is_new && tree.entries[i].offset == 0) return static_cast<int>(i);
  }
  return -1;
}

// The entry gets a new node; its old one stays where it is.
void MoveToNewNode(Entry* e, uint32_t old_offset, bool replaces) {
  e->is_new = true;
  e->offset = p::kNone;
  e->prev_state = 0;
  e->content_changed = true;
  e->rewrite = true;
  e->replaces = replaces ? old_offset : p::kNone;
}

// (parent node offset, lower-case engine name) of every file that is not sent again: a
// launcher that upgrades fetches nothing for it, so a deletion at its path would leave it gone.
std::set<std::pair<uint32_t, std::string>> PathsKept(const SourceTree& tree) {
  std::set<std::pair<uint32_t, std::string>> kept;
  for (const Entry& e : tree.entries) {
    if (e.is_dir || e.rewrite) continue;
    const uint32_t parent = e.parent < 0 ? p::kNone : tree.entries[static_cast<size_t>(e.parent)].offset;
    kept.insert({parent, LowerAscii(e.engine_name())});
  }
  return kept;
}

// Keeps every previous group whose head is an anchor or an unchanged file: its leaving
// members stay in its chain as placeholders. Returns the heads kept. An anchor whose members
// have all left is retired (previous->retired) unless a file that is not sent again has its
// path.
std::set<uint32_t> KeepGroups(PrevGroups* previous, SourceTree* tree,
                              std::vector<Placeholder>* placeholders) {
  std::vector<Entry>& entries = tree->entries;
  PrevIndex& index = *previous->index;
  std::unordered_map<uint32_t, int> entry_at;  // node offset -> entry
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_new) entry_at[entries[i].offset] = static_cast<int>(i);
  }
  const std::set<std::pair<uint32_t, std::string>> paths_kept = PathsKept(*tree);
  std::set<uint32_t> kept;
  for (const PrevGroup& g : previous->groups) {
    if (!g.readable) continue;
    if (!g.anchored) {
      auto head = entry_at.find(g.head);
      if (head == entry_at.end() || entries[head->second].content_changed) continue;
    }
    std::vector<uint32_t> leaving, reused;  // reused: placeholders of earlier versions matched again
    size_t staying = 0;
    for (uint32_t c : g.chain) {
      PrevNode& node = index.nodes[index.by_offset.at(c)];
      auto it = entry_at.find(c);
      if (node.deleted) {
        if (it != entry_at.end()) reused.push_back(c);
        continue;
      }
      if (it != entry_at.end() && !entries[it->second].content_changed) {
        ++staying;
        continue;
      }
      leaving.push_back(c);
    }
    kept.insert(g.head);
    if (g.anchored && staying == 0) {
      const PrevNode& anchor = index.nodes[index.by_offset.at(g.head)];
      if (!paths_kept.count({anchor.parent, LowerAscii(anchor.name)})) previous->retired.push_back(g.head);
    }
    for (uint32_t c : reused) MoveToNewNode(&entries[entry_at.at(c)], c, false);
    for (uint32_t c : leaving) {
      auto it = entry_at.find(c);
      placeholders->push_back({c, it == entry_at.end()});
      // Written as a placeholder, not as a deletion.
      index.nodes[index.by_offset.at(c)].matched = true;
      if (it != entry_at.end()) MoveToNewNode(&entries[it->second], c, true);
    }
  }
  return kept;
}

// Every other previous group (one whose head was a file that changed or went) is sent again
// in full: the engine rewrites a whole group when it fetches one.
void ResendOtherGroups(const PrevGroups& previous, const std::set<uint32_t>& kept, SourceTree* tree) {
  std::vector<Entry>& entries = tree->entries;
  const PrevIndex& index = *previous.index;
  std::unordered_map<uint32_t, int> entry_at;  // node offset -> entry
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_new) entry_at[entries[i].offset] = static_cast<int>(i);
  }
  std::unordered_map<uint32_t, std::vector<uint32_t>> groups;  // head -> members (head first)
  for (const PrevNode& node : index.nodes) {
    if (node.is_dir || node.deleted) continue;
    if (node.state == p::MY_STATE_LIST_FIRST)
      groups[node.offset].insert(groups[node.offset].begin(), node.offset);
    if (node.state == p::MY_STATE_LIST_MEMBER) {
      groups[p::Load32(&previous.prev->image.tree[node.offset + p::item_node::kLocation])].push_back(
          node.offset);
    }
  }
  for (const PrevGroup& g : previous.groups) {
    if (!kept.count(g.head)) groups[g.head].insert(groups[g.head].end(), g.chain.begin(), g.chain.end());
  }
  for (auto& [head, members] : groups) {
    if (kept.count(head)) continue;
    auto head_at = index.by_offset.find(head);
    bool intact = head_at != index.by_offset.end() &&
                  index.nodes[head_at->second].state == p::MY_STATE_LIST_FIRST &&
                  !index.nodes[head_at->second].deleted;
    for (uint32_t m : members) {
      auto it = entry_at.find(m);
      if (it == entry_at.end() || entries[it->second].content_changed) intact = false;
    }
    if (intact) continue;
    for (uint32_t m : members) {
      auto it = entry_at.find(m);
      if (it != entry_at.end()) entries[it->second].rewrite = true;
    }
  }
}

}  // namespace

std::vector<Group> PlanGroups(PrevGroups* previous, SourceTree* tree,
                              std::vector<Placeholder>* placeholders) {
  if (previous) ResendOtherGroups(*previous, KeepGroups(previous, tree, placeholders), tree);
  std::vector<Entry>& entries = tree->entries;
  const int first = FirstNodeEntry(previous ? previous->prev : nullptr, *tree);
  std::vector<Group> groups;
  // Pool the small files to be (re)sent, per directory and per kind of payload.
  std::map<std::pair<int, bool>, std::vector<int>> pools;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.is_dir || !e.rewrite || e.cls != Class::kSmall || static_cast<int>(i) == first) continue;
    pools[{e.parent, p::code_is_raw(e.code)}].push_back(static_cast<int>(i));
  }
  for (auto& [key, pool] : pools) {
    size_t at = 0;
    while (at < pool.size()) {
      Group group;
      group.raw = key.second;
      group.parent = key.first;
      uint64_t payload = 0;
      // The anchor counts as the group's first item.
      while (at < pool.size() && group.members.size() + 1 < kGroupMaxItems &&
             (group.members.empty() || payload + entries[pool[at]].size <= kGroupPayloadLimit)) {
        payload += entries[pool[at]].size;
        group.members.push_back(pool[at++]);
      }
      if (group.members.size() < 2) continue;  // a lone small file travels on its own
      for (size_t k = 0; k < group.members.size(); ++k) {
        entries[group.members[k]].group = static_cast<int>(groups.size());
        entries[group.members[k]].group_index = static_cast<uint32_t>(k);
      }
      groups.push_back(std::move(group));
    }
  }
  return groups;
}

}  // namespace brimvale::tools::publish
