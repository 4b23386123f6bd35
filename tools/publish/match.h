// Pairs the source tree with the previous version: which entries keep their node, which
// changed, which previous nodes are gone.
#pragma once

#include <string>

#include "tools/publish/entry.h"
#include "tools/publish/previous.h"

namespace brimvale::tools::publish {

// Gives every source entry the previous node of the same path and kind (a live one before a
// deleted one), marking that node matched, and decides whether its content changed (hash, size,
// extract flag, block file or not). Entries without one stay new.
void MatchPrevious(const Previous& prev, PrevIndex* index, SourceTree* tree);

// A small version change keeps the installed block table, so no block file may be added,
// changed or removed; *error names the file and says to publish a big change.
[[nodiscard]] bool CheckSmallChange(const SourceTree& tree, const PrevIndex& index, std::string* error);

}  // namespace brimvale::tools::publish
