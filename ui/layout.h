// Where the windows of the interface sit. Computed once from the button pictures' sizes.
#pragma once

#include "ui/geometry.h"

namespace brimvale::ui {

struct ButtonSize {
  int w = 96, h = 24;  // the fallback when a picture is missing
};

struct LayoutMetrics {
  // In main-window (picture) coordinates.
  Rect content;  // the controller window
  Rect version_label;
  int close_x = 0, close_y = 0;
  // In controller-window coordinates.
  Rect notice_panel;  // the browser panel in the notice layout
  Rect backdrop;
  Rect ok, setting, cancel;
  Rect login_panel;    // the browser panel in the login layout
  Rect login_setting;  // the Setting button in the login layout
};

LayoutMetrics ComputeLayout(ButtonSize ok, ButtonSize setting, ButtonSize cancel);

// Top-left corner of a w x h window centred on a screen; on a screen smaller than the window
// it is negative (the window sticks out, it is never shrunk).
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
Point CentredOrigin(const Rect& screen, int w, int h);

}  // namespace brimvale::ui
