#include "launch/display_modes.h"

#include <cstdio>

namespace brimvale {

DisplayModeSet DisplayModesFrom(const std::vector<DisplayMode>& reported) {
  DisplayModeSet modes;
  for (const DisplayMode& mode : reported) {
    if (mode.width >= 1024 && mode.height >= 768) modes.insert(mode);
  }
  if (modes.empty()) modes.insert(DisplayMode{1024, 768});
  return modes;
}

DisplayModeSet EnumerateDisplayModes() { return DisplayModesFrom(platform::QueryScreenModes()); }

uint32_t DisplayModeItemData(const DisplayMode& mode) {
  // 1920 x 1080 packs to 0x04380780; sides above 65535 lose their upper bits.
  return (mode.height & 0xFFFFu) << 16 | (mode.width & 0xFFFFu);
}

DisplayMode DisplayModeFromItemData(uint32_t data) { return DisplayMode{data & 0xFFFFu, data >> 16}; }

std::string DisplayModeText(const DisplayMode& mode) {
  // Two numbers of up to 10 digits, the two-byte sign and the terminator take at most 23 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%u\u00D7%u", mode.width, mode.height);
  return text;
}

}  // namespace brimvale
