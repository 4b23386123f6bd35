#include "tools/publish/group_plan.h"

#include <map>
#include <unordered_map>
#include <utility>

#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

// The engine rewrites a whole group when it fetches one: a previous group with a changed,
// deleted or moved member is sent again in full.
void ResendBrokenGroups(const Previous& prev, const PrevIndex& index, SourceTree* tree) {
  std::vector<Entry>& entries = tree->entries;
  std::unordered_map<uint32_t, int> entry_at;  // node offset -> entry
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_new) entry_at[entries[i].offset] = static_cast<int>(i);
  }
  std::unordered_map<uint32_t, std::vector<uint32_t>> groups;  // head -> members (head first)
  for (const PrevNode& node : index.nodes) {
    if (node.is_dir || node.deleted) continue;
    if (node.state == p::MY_STATE_LIST_FIRST) groups[node.offset].insert(groups[node.offset].begin(), node.offset);
    if (node.state == p::MY_STATE_LIST_MEMBER) {
      groups[p::Load32(&prev.image.tree[node.offset + p::item_node::kLocation])].push_back(node.offset);
    }
  }
  for (auto& [head, members] : groups) {
    auto head_at = index.by_offset.find(head);
    bool intact = head_at != index.by_offset.end() && index.nodes[head_at->second].state == p::MY_STATE_LIST_FIRST &&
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

std::vector<Group> PlanGroups(const Previous* prev, const PrevIndex* index, SourceTree* tree) {
  if (prev && index) ResendBrokenGroups(*prev, *index, tree);
  std::vector<Entry>& entries = tree->entries;
  std::vector<Group> groups;
  // Pool the small files to be (re)sent, per directory and per kind of payload.
  std::map<std::pair<int, bool>, std::vector<int>> pools;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.is_dir || !e.rewrite || e.cls != Class::kSmall) continue;
    pools[{e.parent, p::code_is_raw(e.code)}].push_back(static_cast<int>(i));
  }
  for (auto& [key, pool] : pools) {
    size_t at = 0;
    while (at < pool.size()) {
      Group group;
      group.raw = key.second;
      uint64_t payload = 0;
      while (at < pool.size() && group.members.size() < kGroupMaxItems &&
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
