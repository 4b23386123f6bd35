// Where the windows sit, with the shipped pictures and without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ui/gtk/controls.h"
#include "ui/layout.h"
#include "ui/gtk/shared.h"

namespace brimvale::ui {
namespace {

TEST(LayoutTest, ShippedPictures) {
  ButtonSize b{83, 24};
  LayoutMetrics m = ComputeLayout(b, b, b);
  EXPECT_EQ(m.content, (Rect{151, 133, 610, 461}));
  EXPECT_EQ(m.version_label, (Rect{444, 467, 613, 480}));
  EXPECT_EQ(m.notice_panel, (Rect{5, 5, 454, 213}));
  EXPECT_EQ(m.backdrop, (Rect{5, 218, 364, 323}));
  EXPECT_EQ(m.ok, (Rect{368, 234, 451, 258}));
  EXPECT_EQ(m.setting, (Rect{368, 266, 451, 290}));
  EXPECT_EQ(m.cancel, (Rect{368, 299, 451, 323}));
  EXPECT_EQ(m.login_panel, (Rect{5, 5, 454, 285}));
  EXPECT_EQ(m.login_setting, (Rect{371, 293, 454, 317}));
}

TEST(LayoutTest, MissingPicturesGiveDefaultButtons) {
  LayoutMetrics m = ComputeLayout(ButtonSize{}, ButtonSize{}, ButtonSize{});
  EXPECT_EQ(m.ok, (Rect{368, 234, 464, 258}));
  EXPECT_EQ(m.cancel, (Rect{368, 299, 464, 323}));
  EXPECT_EQ(m.setting, (Rect{368, 266, 464, 290}));  // centred between them
  EXPECT_EQ(m.login_setting, (Rect{358, 293, 454, 317}));
}

TEST(LayoutTest, CentredOnTheScreen) {
  EXPECT_EQ(CentredOrigin(Rect{0, 0, 1280, 1024}, 794, 548), (Point{243, 238}));
  EXPECT_EQ(CentredOrigin(Rect{0, 0, 1920, 1080}, 794, 548), (Point{563, 266}));
  EXPECT_EQ(CentredOrigin(Rect{0, 0, 795, 549}, 794, 548), (Point{0, 0}));  // truncated
  // Smaller than the picture: partly off the screen, truncated toward zero.
  EXPECT_EQ(CentredOrigin(Rect{0, 0, 640, 480}, 794, 548), (Point{-77, -34}));
  EXPECT_EQ(CentredOrigin(Rect{0, 0, 793, 547}, 794, 548), (Point{0, 0}));
}

TEST(VersionLabelTest, FourFieldsOfEightBits) {
  EXPECT_EQ(VersionLabel::Text({1, 0, 0, 1}), "1.0.0.1 (Zem 专用版)");
  EXPECT_EQ(VersionLabel::Text({257, 2, 0x1203, 255}), "1.2.3.255 (Zem 专用版)");
}

TEST(VersionLabelTest, ReadsTheExecutablesRecord) {
  // This test carries the build's version record, as the launcher does.
  FileVersionFields built;
  ASSERT_EQ(std::sscanf(BRIMVALE_FILE_VERSION, "%u.%u.%u.%u", &built.major, &built.minor, &built.build,
                        &built.revision),
            4);
  FileVersionFields read = ReadVersionFields("/proc/self/exe");
  EXPECT_EQ(VersionLabel::Text(read), VersionLabel::Text(built));
  EXPECT_NE(read.major + read.minor + read.build + read.revision, 0u);
  EXPECT_EQ(VersionLabel::Text(ReadVersionFields("/nonexistent")), "0.0.0.0 (Zem 专用版)");
}

// Text of the label, the button faces and the percentage stays on one line centred on the
// rectangle, sticking out on both sides when it is wider, rather than wrapping.
TEST(SharedTextTest, CentredTextStaysOnOneLine) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 80);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  const Rect box{120, 30, 180, 46};  // 60 x 16
  DrawCentredText(cr, "255.255.255.255 (Zem 专用版)", NormalFont(), box.left, box.top, box.width(),
                  box.height());
  cairo_destroy(cr);
  cairo_surface_flush(s);
  int top = 80, bottom = -1, left = 300, right = -1;
  for (int y = 0; y < 80; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                        y * cairo_image_surface_get_stride(s));
    for (int x = 0; x < 300; ++x) {
      if ((row[x] >> 24) == 0) continue;
      top = std::min(top, y);
      bottom = std::max(bottom, y);
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  cairo_surface_destroy(s);
  ASSERT_GE(bottom, 0) << "nothing drawn";
  EXPECT_GE(top, box.top - 4);
  EXPECT_LE(bottom, box.bottom + 4);
  EXPECT_LT(left, box.left);
  EXPECT_GT(right, box.right);
  EXPECT_LE(std::abs((left - box.left) - (box.right - 1 - right)), 2);
}

}  // namespace
}  // namespace brimvale::ui
