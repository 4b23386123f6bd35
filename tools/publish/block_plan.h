// Which blocks of the block files must be packed.
#pragma once

#include "tools/publish/entry.h"
#include "tools/publish/previous.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {

// For a first version or a big change: splits every block file into its blocks; a block equal
// (same hash, place, size and block size) to the previous version's block at the same place
// keeps its packed data and is not packed again. PREV is null for a first version. Counts
// block files and blocks packed and kept in SUMMARY.
void PlanBlocks(const Previous* prev, SourceTree* tree, PublishSummary* summary);

}  // namespace brimvale::tools::publish
