// QueryScreenModes for builds without XRandR: no answer, so the list falls back to 1024 x 768.
#include "launch/display_modes.h"

namespace brimvale {

std::vector<DisplayMode> QueryScreenModes() { return {}; }

}  // namespace brimvale
