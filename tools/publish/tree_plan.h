// The item tree of the new version: new nodes placed behind the old ones, deleted ones
// flagged, and every rewritten node filled in once the pack locations are known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/publish/dir_file.h"
#include "tools/publish/entry.h"
#include "tools/publish/group_plan.h"
#include "tools/publish/previous.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {

struct TreeImage {
  std::vector<uint8_t> bytes;  // the whole tree area
  uint32_t size = 0;           // used bytes

  static TreeImage Empty();
  static TreeImage Of(const Previous& prev);
};

// Places every new entry behind the tree's end and links it at the end of its parent's chain
// (after the previous version's last child). Fails when the tree area would overflow.
[[nodiscard]] bool LayoutNewNodes(const PrevIndex* index, SourceTree* tree, TreeImage* image,
                                  std::string* error);

// Appends each group's anchor node behind the tree's end: a deleted, empty item with the
// name and kind of the group's first member (a real file's kind becomes a data-file kind of
// the same name), linked in front of its directory's other nodes (behind node 0 at the top),
// so that a launcher merging the tree in walk order links it before it meets a member that
// leads to it. Fails when the tree area would overflow.
[[nodiscard]] bool LayoutAnchors(const SourceTree& tree, std::vector<Group>* groups, TreeImage* image,
                                 std::string* error);

// Flags every previous node the source no longer has as deleted; a deleted item gets a new
// revision and points at nothing. Counts them in summary->deleted_items.
void MarkDeletions(const PrevIndex& index, TreeImage* image, PublishSummary* summary);

// Turns the old nodes of members leaving a group that stays into deleted items that keep their
// size and chain link (see PlanGroups). A new revision tells installed launchers; the plain
// done state has them fetch nothing for it. Counts the removed ones in summary->deleted_items.
void WritePlaceholders(const std::vector<Placeholder>& placeholders, TreeImage* image,
                       PublishSummary* summary);

// Gives up the anchors of groups that hold no file any more: each becomes a plain deleted
// item, done and pointing at nothing, with a new revision, so that no launcher fetches its
// blob again.
void RetireAnchors(const std::vector<uint32_t>& anchors, TreeImage* image);

// Writes the state, size, revision, time, checksum and location of every rewritten node (group
// anchors point at their blob, members at their anchor and the next member). On a big change
// (BIG), appends each block file's run to TABLE and points its node there. Counts new and
// changed items in SUMMARY.
void WriteItemNodes(SourceTree* tree, const std::vector<Group>& groups, bool big, BlockTable* table,
                    TreeImage* image, PublishSummary* summary);

}  // namespace brimvale::tools::publish
