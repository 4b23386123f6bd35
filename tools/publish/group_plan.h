// Which small files travel together in group blobs.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/publish/entry.h"
#include "tools/publish/previous.h"

namespace brimvale::tools::publish {

// The old node of a changed or removed member of a group that stays: it keeps its size and
// its link to the next member, so the group's blob still reads through it, and becomes a
// deleted item of the data file's kind under the same path: a launcher that writes what it
// passes (a fresh install) puts the old bytes into the data file, never over a real file, and
// one that upgrades removes the real file at that path.
struct Placeholder {
  uint32_t offset = patch::kNone;
  bool removed = false;  // the file is gone (else a new node holds its new content)
};

// The previous version's groups, for an update.
struct PrevGroups {
  const Previous* prev = nullptr;
  PrevIndex* index = nullptr;
  std::vector<PrevGroup> groups;
  // Set by PlanGroups: anchors of groups that no longer hold a file, to be given up (see
  // RetireAnchors).
  std::vector<uint32_t> retired;
};

// Groups the small files to be sent, per directory and per kind of payload (raw or LZMA), in
// scan order: at most kGroupMaxItems items (the anchor included) and kGroupPayloadLimit bytes;
// a lone file travels on its own, and so does the file at node offset 0. Sets each member's
// group and group_index.
//
// With a previous version, every group whose head is an anchor, or an unchanged file (groups
// of older publishers), stays with its blob: its unchanged members are not sent again, and
// each changed or removed member leaves a placeholder in the chain (*placeholders) while a
// changed one's new content gets a new node, grouped with the other changed files. A launcher
// that installed the previous version fetches only those; a fresh install still reads the old
// blob through the placeholders. A group whose head was a file that changed is sent again in
// full, as the engine rewrites a whole group when it fetches one; from then on it has an
// anchor. A group all of whose files have left is given up, so that fresh installs no longer
// fetch it, unless a file that is not sent again has its anchor's path (giving the anchor up
// removes the real file at its path in an upgrade).
std::vector<Group> PlanGroups(PrevGroups* previous, SourceTree* tree, std::vector<Placeholder>* placeholders);

}  // namespace brimvale::tools::publish
