// The screen sizes offered for the game: what the display reports, at least 1024 x 768, ordered
// by width then height, each once. The query is separate from the list logic so the logic can be
// fed any answer.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/display_modes.h"

namespace brimvale {

using DisplayMode = platform::DisplayMode;

// Ordered by width, then height; equal sizes once.
using DisplayModeSet = std::set<DisplayMode>;

// The filter, order and fallback: modes of at least 1024 x 768; (1024, 768) alone when none is.
DisplayModeSet DisplayModesFrom(const std::vector<DisplayMode>& reported);

// DisplayModesFrom(platform::QueryScreenModes()); never empty.
DisplayModeSet EnumerateDisplayModes();

// The list item's data: (height & 0xFFFF) << 16 | (width & 0xFFFF).
uint32_t DisplayModeItemData(const DisplayMode& mode);
DisplayMode DisplayModeFromItemData(uint32_t data);

// "%u×%u" (the multiplication sign U+00D7).
std::string DisplayModeText(const DisplayMode& mode);

}  // namespace brimvale
