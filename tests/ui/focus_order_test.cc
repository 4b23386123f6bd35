// The order Tab and Shift+Tab move the focus in.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ui/focus_order.h"

namespace brimvale::ui {
namespace {

using enum FocusControl;

TEST(FocusOrderTest, ReadingOrderOfEachLayout) {
  const LayoutMetrics m = ComputeLayout({}, {}, {});
  // The close button sits above the content area; the buttons below the browser, top down.
  EXPECT_EQ(FocusOrder(m, ContentLayout::kNotice), (std::vector{kClose, kBrowser, kOk, kSetting, kCancel}));
  EXPECT_EQ(FocusOrder(m, ContentLayout::kLogin), (std::vector{kClose, kBrowser, kSetting}));
}

// Six steps from no focus, the controls in accept able to take it.
std::vector<FocusControl> Walk(const std::vector<FocusControl>& order, const std::set<FocusControl>& accept,
                               bool forward) {
  std::vector<FocusControl> seen;
  std::optional<FocusControl> at;
  for (int i = 0; i < 6; ++i) {
    at = NextFocus(order, at, forward, [&](FocusControl c) { return accept.count(c) != 0; });
    if (!at) break;
    seen.push_back(*at);
  }
  return seen;
}

TEST(FocusOrderTest, TabWrapsAndSkipsWhatCannotTakeTheFocus) {
  const std::vector order{kClose, kBrowser, kOk, kSetting, kCancel};
  struct Case {
    const char* what;
    std::set<FocusControl> accept;
    bool forward;
    std::vector<FocusControl> seen;
  } cases[] = {
      {"all, forward",
       {kClose, kBrowser, kOk, kSetting, kCancel},
       true,
       {kClose, kBrowser, kOk, kSetting, kCancel, kClose}},
      {"all, backward",
       {kClose, kBrowser, kOk, kSetting, kCancel},
       false,
       {kCancel, kSetting, kOk, kBrowser, kClose, kCancel}},
      {"no browser, OK disabled",
       {kClose, kSetting, kCancel},
       true,
       {kClose, kSetting, kCancel, kClose, kSetting, kCancel}},
      {"only the last one", {kCancel}, false, {kCancel, kCancel, kCancel, kCancel, kCancel, kCancel}},
      {"nothing", {}, true, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(order, c.accept, c.forward), c.seen) << c.what;
  // From a control that cannot take the focus (just disabled), on to its neighbour.
  auto can = [](FocusControl c) { return c != kOk; };
  EXPECT_EQ(NextFocus(order, kOk, true, can), kSetting);
  EXPECT_EQ(NextFocus(order, kOk, false, can), kBrowser);
  // From one outside the layout (hidden with it): the first, or the last.
  const std::vector login{kClose, kBrowser, kSetting};
  EXPECT_EQ(NextFocus(login, kCancel, true, can), kClose);
  EXPECT_EQ(NextFocus(login, kCancel, false, can), kSetting);
}

}  // namespace
}  // namespace brimvale::ui
