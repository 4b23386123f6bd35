// The display modes from Direct3D 9 under wine: the adapter answers with the sizes of the
// system's own list, and the list offered for the game is theirs filtered.
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <set>

#include "launch/display_modes.h"
#include "platform/display_modes.h"

namespace brimvale {
namespace {

TEST(Direct3DModesTest, TheAdapterReportsTheSystemsModes) {
  testing::TestWindow window(100, 100, false);  // the desktop, on the test's display
  const std::vector<DisplayMode> reported = platform::QueryScreenModes();
  ASSERT_FALSE(reported.empty());
  // The sizes the system lists in 32 bits per pixel are the adapter's.
  std::set<DisplayMode> listed;
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  for (DWORD i = 0; EnumDisplaySettingsW(nullptr, i, &mode); ++i) {
    if (mode.dmBitsPerPel == 32) listed.insert(DisplayMode{mode.dmPelsWidth, mode.dmPelsHeight});
  }
  EXPECT_EQ(std::set<DisplayMode>(reported.begin(), reported.end()), listed);

  const DisplayModeSet offered = EnumerateDisplayModes();
  EXPECT_EQ(offered, DisplayModesFrom(reported));
  for (const DisplayMode& size : offered) {
    EXPECT_GE(size.width, 1024u);
    EXPECT_GE(size.height, 768u);
  }
}

}  // namespace
}  // namespace brimvale
