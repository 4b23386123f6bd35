// Screenshots of every layout, taken through the compositor and kept as build artifacts
// (build/artifacts/window-*.png).
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/build_paths.h"
#include "ui/own_display.h"

namespace {

uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return p;
}
int R(uint32_t p) { return (p >> 16) & 0xFF; }
int B(uint32_t p) { return p & 0xFF; }

struct Shot {
  const char* layout;
  bool compositor;
  const char* file;
};

class ScreenshotTest : public ::testing::TestWithParam<Shot> {};

TEST_P(ScreenshotTest, LayoutLooksRight) {
  const Shot param = GetParam();
  brimvale::testing::OwnDisplay display(param.compositor);
  ASSERT_TRUE(display.ok());
  const char* preview = std::getenv("BRIMVALE_UI_PREVIEW");
  ASSERT_NE(preview, nullptr);
  std::filesystem::path dir = std::filesystem::path(brimvale::testing::BuildDir()) / "artifacts";
  std::filesystem::create_directories(dir);
  std::filesystem::path out = dir / param.file;
  std::filesystem::remove(out);
  std::string command = std::string("'") + preview + "' " + param.layout + " '" + out.string() + "'";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;

  cairo_surface_t* shot = cairo_image_surface_create_from_png(out.c_str());
  ASSERT_EQ(cairo_surface_status(shot), CAIRO_STATUS_SUCCESS);
  // The window with a margin of 24 pixels around it.
  EXPECT_EQ(cairo_image_surface_get_width(shot), 794 + 48);
  EXPECT_EQ(cairo_image_surface_get_height(shot), 548 + 48);
  // Transparent corners show the blue desktop behind (blended by the compositor, or cut out of
  // the window by its shape without one); the frame is warm and opaque.
  for (auto [x, y] : {std::pair{5, 540}, {40, 400}, {790, 300}}) {
    uint32_t p = PixelAt(shot, 24 + x, 24 + y);
    EXPECT_GT(B(p), R(p)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{130, 300}, {397, 60}, {660, 300}}) {
    uint32_t p = PixelAt(shot, 24 + x, 24 + y);
    EXPECT_GT(R(p), B(p)) << x << "," << y;
  }
  cairo_surface_destroy(shot);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ScreenshotTest,
                         ::testing::Values(Shot{"notice", true, "window-notice.png"},
                                           Shot{"busy", true, "window-busy.png"},
                                           Shot{"login", true, "window-login.png"},
                                           Shot{"notice", false, "window-notice-no-compositor.png"}));

}  // namespace
