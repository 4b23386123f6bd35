// Which small files travel together in group blobs.
#pragma once

#include <vector>

#include "tools/publish/entry.h"
#include "tools/publish/previous.h"

namespace brimvale::tools::publish {

// Groups the small files to be sent, per directory and per kind of payload (raw or LZMA), in
// scan order: at most kGroupMaxItems members and kGroupPayloadLimit bytes; a lone file
// travels on its own. Sets each member's group and group_index.
// With a previous version (PREV and INDEX set), a previous group stays as it is when every
// member is still here unchanged; otherwise all its members are sent again.
std::vector<Group> PlanGroups(const Previous* prev, const PrevIndex* index, SourceTree* tree);

}  // namespace brimvale::tools::publish
