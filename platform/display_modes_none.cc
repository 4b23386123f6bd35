// QueryScreenModes for builds without XRandR: no answer, so the list falls back to 1024 x 768.
#include "platform/display_modes.h"

namespace brimvale::platform {

std::vector<DisplayMode> QueryScreenModes() { return {}; }

}  // namespace brimvale::platform
