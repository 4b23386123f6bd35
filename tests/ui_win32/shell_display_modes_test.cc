// The display modes from Direct3D 9 under wine: the adapter answers, and the list offered for
// the game holds the screen's own size once, in order, nothing below 1024 x 768.
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "launch/display_modes.h"
#include "platform/display_modes.h"

namespace brimvale {
namespace {

TEST(Direct3DModesTest, TheAdapterReportsTheScreensSize) {
  testing::TestWindow window(100, 100, false);  // the desktop, on the test's display
  const std::vector<DisplayMode> reported = platform::QueryScreenModes();
  ASSERT_FALSE(reported.empty());
  DEVMODEW current{};
  current.dmSize = sizeof current;
  ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &current));
  const DisplayMode screen{current.dmPelsWidth, current.dmPelsHeight};
  EXPECT_NE(std::find(reported.begin(), reported.end(), screen), reported.end())
      << screen.width << "x" << screen.height;

  const DisplayModeSet offered = EnumerateDisplayModes();
  ASSERT_FALSE(offered.empty());
  for (const DisplayMode& mode : offered) {
    EXPECT_GE(mode.width, 1024u);
    EXPECT_GE(mode.height, 768u);
  }
  if (screen.width >= 1024 && screen.height >= 768) {
    EXPECT_EQ(offered.count(screen), 1u);
  }
}

}  // namespace
}  // namespace brimvale
