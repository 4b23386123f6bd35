// Which control the keyboard focus moves to on Tab and Shift+Tab: the controls of a layout in
// reading order (top to bottom, then left to right), skipping those that cannot take it now.
// Toolkit-free, so that every edition's windows move the focus alike.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "ui/layout.h"

namespace brimvale::ui {

enum class FocusControl { kClose, kBrowser, kOk, kSetting, kCancel };
enum class ContentLayout { kNotice, kLogin };

// The controls that show in a layout, in the order Tab visits them.
std::vector<FocusControl> FocusOrder(const LayoutMetrics& metrics, ContentLayout layout);

// The control after current (before it when !forward) in order that can_focus accepts,
// wrapping around; from no control (or one outside order) the first or the last acceptable
// one. None when no control can take the focus.
std::optional<FocusControl> NextFocus(const std::vector<FocusControl>& order,
                                      std::optional<FocusControl> current, bool forward,
                                      const std::function<bool(FocusControl)>& can_focus);

}  // namespace brimvale::ui
