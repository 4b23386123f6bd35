// The picture registry and the drawing operations over the embedded pictures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "resources/resources.h"
#include "ui/gtk/main_window.h"
#include "ui/gtk/skin.h"

namespace brimvale::ui {
namespace {

// Checks that embedded pictures are found by name, decoded once, and drawn pixel for pixel. The
// fixture builds a fresh registry before each test and destroys it afterwards, so entry counts
// start from nothing and no slot pointer may be kept past its test. Slots come from the registry
// and are not freed here, whereas surfaces, cairo contexts and regions made by a test are released
// by it. Drawing tests paint onto small in-memory surfaces and read single pixels back.
class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override { SkinImageRegistry::Create(LauncherResources(), kPicturePrefix); }
  void TearDown() override { SkinImageRegistry::Destroy(); }
  SkinImageRegistry& registry() { return *SkinImageRegistry::Get(); }
};

// Rows are found through the stride, which may exceed 4 * width. The result is a native-endian
// premultiplied ARGB word, so alpha is the top byte: 0xFF112233 >> 24 is 255. Nothing checks
// bounds; x and y must lie inside a surface with 4 bytes per pixel.
uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return p;
}

// The fill is stored as is, so its colour must already be premultiplied by its alpha. The caller
// owns the surface.
cairo_surface_t* NewSurface(int w, int h, uint32_t fill) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(s);
  for (int y = 0; y < h; ++y) {
    auto* row =
        reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
    for (int x = 0; x < w; ++x) row[x] = fill;
  }
  // Cairo must be told that pixels were written behind its back, or later drawing may use stale
  // contents.
  cairo_surface_mark_dirty(s);
  return s;
}

TEST_F(SkinTest, EveryPictureHasItsSizeAndStripLayout) {
  struct Case {
    const char* name;
    int w, h;
  } cases[] = {{"main", 794, 548},      {"close", 35, 136},     {"btn_ok", 83, 96},
               {"btn_setting", 83, 96}, {"btn_cancel", 83, 96}, {"progress_box", 53, 22},
               {"progress_bar", 37, 15}};
  for (const Case& c : cases) {
    ImageSlot* slot = registry().Lookup(c.name);
    ASSERT_NE(slot, nullptr) << c.name;
    EXPECT_EQ(Width(slot), c.w) << c.name;
    EXPECT_EQ(Height(slot), c.h) << c.name;
  }
}

TEST_F(SkinTest, IconCarriesEverySize) {
  for (int size : {256, 128, 96, 80, 72, 64, 48, 32, 16}) {
    std::string path = "/com/brimvale/launcher/pictures/icon_" + std::to_string(size) + ".png";
    // Looking up the raw resource first tells a picture missing from the bundle apart from one
    // that fails to decode.
    GBytes* bytes =
        g_resource_lookup_data(LauncherResources(), path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(bytes, nullptr) << path;
    ImageSlot* slot = registry().Lookup("icon_" + std::to_string(size));
    EXPECT_EQ(Width(slot), size);
    EXPECT_EQ(Height(slot), size);
    g_bytes_unref(bytes);
  }
}

TEST_F(SkinTest, LookupDecodesOnceAndRemembersOnlySuccess) {
  ImageSlot* first = registry().Lookup("main");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(registry().Lookup("main"), first);
  EXPECT_EQ(registry().size(), 1u);

  // Asked twice on purpose: a remembered failure would raise the count checked below.
  EXPECT_EQ(registry().Lookup("no_such_picture"), nullptr);
  EXPECT_EQ(registry().Lookup("no_such_picture"), nullptr);
  EXPECT_EQ(registry().Lookup("../main"), nullptr);
  EXPECT_EQ(registry().size(), 1u);

  // Another spelling finds the same resource but is an entry of its own.
  ImageSlot* upper = registry().Lookup("MAIN");
  ASSERT_NE(upper, nullptr);
  EXPECT_NE(upper, first);
  EXPECT_EQ(Width(upper), 794);
  EXPECT_EQ(registry().size(), 2u);
}

TEST_F(SkinTest, ConcurrentLookupsShareOneSlot) {
  std::vector<ImageSlot*> found(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < found.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; each thread writes only
    // its own element, so the vector needs no lock.
    threads.emplace_back([&, i] { found[i] = registry().Lookup("close"); });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(found[0], nullptr);
  for (ImageSlot* slot : found) EXPECT_EQ(slot, found[0]);
  EXPECT_EQ(registry().size(), 1u);
}

TEST_F(SkinTest, MissingPictureDrawsNothing) {
  ImageSlot empty;
  for (const ImageSlot* slot :
       {static_cast<const ImageSlot*>(nullptr), static_cast<const ImageSlot*>(&empty)}) {
    EXPECT_EQ(Width(slot), 0);
    EXPECT_EQ(Height(slot), 0);
    // A known solid colour, so that a stray draw at the sampled pixel would show.
    cairo_surface_t* target = NewSurface(8, 8, 0xFF112233u);
    cairo_t* cr = cairo_create(target);
    Rect dst{0, 0, 8, 8};
    EXPECT_FALSE(DrawWhole(slot, cr, 8, 8));
    EXPECT_FALSE(DrawPart(slot, cr, &dst, nullptr));
    EXPECT_FALSE(DrawPart(slot, cr, dst, 0, 0, 4, 4));
    cairo_destroy(cr);
    EXPECT_EQ(PixelAt(target, 3, 3), 0xFF112233u);
    cairo_surface_destroy(target);
  }
}

TEST_F(SkinTest, DrawPartCopiesOneStateOfAStrip) {
  ImageSlot* strip = registry().Lookup("btn_cancel");
  ASSERT_NE(strip, nullptr);
  cairo_surface_t* target = NewSurface(83, 24, 0);
  cairo_t* cr = cairo_create(target);
  // Right and bottom are exclusive: 72 - 48 gives 24 rows, the height of the target.
  Rect source{0, 48, 83, 72};  // the pressed state
  ASSERT_TRUE(DrawPart(strip, cr, nullptr, &source));
  cairo_destroy(cr);
  // Samples 5 rows by 12 columns. Exact equality holds because the target began fully transparent,
  // so blending over it leaves the source pixels unchanged.
  for (int y = 0; y < 24; y += 5) {
    for (int x = 0; x < 83; x += 7) {
      EXPECT_EQ(PixelAt(target, x, y), PixelAt(strip->image, x, 48 + y)) << x << "," << y;
    }
  }
  cairo_surface_destroy(target);
}

TEST_F(SkinTest, TransparentPixelsAreNotPartOfTheShape) {
  ImageSlot* main = registry().Lookup("main");
  ASSERT_NE(main, nullptr);
  cairo_region_t* shape = OpaqueRegion(main->image);
  // Corners of the picture are clear; the frame beside the content area is solid.
  for (auto [x, y] : {std::pair{0, 0}, {5, 540}, {40, 400}, {790, 300}}) {
    // Checking the picture's own alpha first separates a changed picture from a wrong region.
    EXPECT_EQ(PixelAt(main->image, x, y) >> 24, 0u) << x << "," << y;
    EXPECT_FALSE(cairo_region_contains_point(shape, x, y)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{130, 300}, {397, 60}, {380, 300}}) {
    EXPECT_EQ(PixelAt(main->image, x, y) >> 24, 255u) << x << "," << y;
    EXPECT_TRUE(cairo_region_contains_point(shape, x, y)) << x << "," << y;
  }
  cairo_region_destroy(shape);
}

}  // namespace
}  // namespace brimvale::ui
