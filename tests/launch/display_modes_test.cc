// The display modes of a real X server (Xvfb: its screen size).
// gtest before Xlib: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>

#include "launch/display_modes.h"

namespace brimvale {
namespace {

TEST(ScreenModesTest, ReportsTheScreenOfTheRunningServer) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs DISPLAY";
  DisplayMode screen{static_cast<uint32_t>(DisplayWidth(display, DefaultScreen(display))),
                     static_cast<uint32_t>(DisplayHeight(display, DefaultScreen(display)))};
  XCloseDisplay(display);

  std::vector<DisplayMode> reported = platform::QueryScreenModes();
  ASSERT_FALSE(reported.empty());
  EXPECT_NE(std::find(reported.begin(), reported.end(), screen), reported.end())
      << screen.width << "x" << screen.height;
  DisplayModeSet modes = EnumerateDisplayModes();
  ASSERT_FALSE(modes.empty());
  if (screen.width >= 1024 && screen.height >= 768) {
    EXPECT_TRUE(modes.count(screen));
  }
  for (const DisplayMode& mode : modes) {
    EXPECT_GE(mode.width, 1024u);
    EXPECT_GE(mode.height, 768u);
  }
}

}  // namespace
}  // namespace brimvale
