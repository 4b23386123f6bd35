#include "ui/focus_order.h"

#include <algorithm>

namespace brimvale::ui {

std::vector<FocusControl> FocusOrder(const LayoutMetrics& m, ContentLayout layout) {
  struct Placed {
    FocusControl control;
    Rect rect;  // in main-window coordinates
  };
  auto in_main = [&](const Rect& r) {
    return Rect{m.content.left + r.left, m.content.top + r.top, m.content.left + r.right,
                m.content.top + r.bottom};
  };
  std::vector<Placed> placed;
  placed.push_back({FocusControl::kClose, Rect{m.close_x, m.close_y, m.close_x + 1, m.close_y + 1}});
  if (layout == ContentLayout::kNotice) {
    placed.push_back({FocusControl::kBrowser, in_main(m.notice_panel)});
    placed.push_back({FocusControl::kOk, in_main(m.ok)});
    placed.push_back({FocusControl::kSetting, in_main(m.setting)});
    placed.push_back({FocusControl::kCancel, in_main(m.cancel)});
  } else {
    placed.push_back({FocusControl::kBrowser, in_main(m.login_panel)});
    placed.push_back({FocusControl::kSetting, in_main(m.login_setting)});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    if (a.rect.top != b.rect.top) return a.rect.top < b.rect.top;
    return a.rect.left < b.rect.left;
  });
  std::vector<FocusControl> order;
  for (const Placed& p : placed) order.push_back(p.control);
  return order;
}

std::optional<FocusControl> NextFocus(const std::vector<FocusControl>& order,
                                      std::optional<FocusControl> current, bool forward,
                                      const std::function<bool(FocusControl)>& can_focus) {
  const int n = static_cast<int>(order.size());
  if (n == 0) return std::nullopt;
  int at = -1;
  if (current) {
    auto found = std::find(order.begin(), order.end(), *current);
    if (found != order.end()) at = static_cast<int>(found - order.begin());
  }
  // From nowhere, forward starts before the first and backward after the last.
  if (at < 0) at = forward ? -1 : n;
  for (int step = 1; step <= n; ++step) {
    int i = ((forward ? at + step : at - step) % n + n) % n;
    if (can_focus(order[i])) return order[i];
  }
  return std::nullopt;
}

}  // namespace brimvale::ui
