// Which small files travel together in group blobs.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/publish/entry.h"
#include "tools/publish/previous.h"

namespace brimvale::tools::publish {

// The old node of a changed or removed member of a group that stays: it keeps its size and
// its link to the next member, so the group's blob still reads through it, and becomes a
// deleted item.
struct Placeholder {
  uint32_t offset = patch::kNone;
  bool removed = false;  // the file is gone (else a new node holds its new content)
};

// The previous version's groups, for an update.
struct PrevGroups {
  const Previous* prev = nullptr;
  PrevIndex* index = nullptr;
  std::vector<PrevGroup> groups;
};

// Groups the small files to be sent, per directory and per kind of payload (raw or LZMA), in
// scan order: at most kGroupMaxItems members and kGroupPayloadLimit bytes; a lone file
// travels on its own. Sets each member's group and group_index.
//
// With a previous version, a group whose head is unchanged stays with its blob: its unchanged
// members are not sent again, and each changed or removed member leaves a placeholder in the
// chain (*placeholders) while a changed one's new content gets a new node, grouped with the
// other changed files. A launcher that installed the previous version fetches only those new
// groups; a fresh install still reads the old blob through the placeholders. Placeholders
// are written into the data file by such installs, so a group with a changed member that is
// a real file, or whose head changed, is sent again in full, as the engine rewrites a whole
// group when it fetches one.
std::vector<Group> PlanGroups(PrevGroups* previous, SourceTree* tree, std::vector<Placeholder>* placeholders);

}  // namespace brimvale::tools::publish
