// The resource bundle linked into the executable: skin pictures and icons.
#pragma once

#include <gio/gio.h>

namespace brimvale {

// The bundle, registered with GIO on first use; never freed. Pictures live under
// kPicturePrefix as "<lower-case name>.png", the icon as "icon_<size>.png".
GResource* LauncherResources();

inline constexpr const char* kPicturePrefix = "/com/brimvale/launcher/pictures/";
// The page the browser shows in place of one that cannot be loaded.
inline constexpr const char* kUnreachablePage = "/com/brimvale/launcher/pages/unreachable.html";

}  // namespace brimvale
