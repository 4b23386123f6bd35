// The screen's display modes, as the system reports them.
// Call from the UI thread (asking may swap process-wide handlers of the display library).
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace brimvale::platform {

struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  auto operator<=>(const DisplayMode&) const = default;
};

// Every mode the screen reports (one entry per mode, refresh rates included, so sizes repeat).
// Empty when there is no display or it cannot say.
std::vector<DisplayMode> QueryScreenModes();

}  // namespace brimvale::platform
