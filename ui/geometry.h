// Rectangles in window coordinates, shared by the layout and every edition's windows.
#pragma once

namespace brimvale::ui {

// A rectangle as left, top, right, bottom.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

}  // namespace brimvale::ui
