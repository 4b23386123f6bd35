/*
 * Turns three button sizes into pixel rectangles: the main-window ones are constants, and the rest
 * are built one from another in controller coordinates, so the order of assignment matters.
 */
#include "ui/layout.h"

namespace brimvale::ui {

LayoutMetrics ComputeLayout(ButtonSize ok, ButtonSize setting, ButtonSize cancel) {
  LayoutMetrics m;
  m.content = {151, 133, 610, 461};
  m.version_label = {444, 467, 613, 480};
  m.close_x = 618;
  m.close_y = 111;
  const int cw = m.content.width(), ch = m.content.height();
  m.notice_panel = {5, 5, cw - 5, 213};
  m.backdrop = {5, m.notice_panel.bottom + 5, m.notice_panel.right - 90, ch - 5};
  const int left = m.backdrop.right + 4;
  m.ok = {left, m.backdrop.top + 16, left + ok.w, m.backdrop.top + 16 + ok.h};
  m.cancel = {left, m.backdrop.bottom - cancel.h, left + cancel.w, m.backdrop.bottom};
  // Setting is centred between OK and Cancel; with all three at 96 x 24 the gap runs from 258 to
  // 299, so its top is 258 + (41 - 24) / 2 = 266.
  const int setting_top = m.ok.bottom + (m.cancel.top - m.ok.bottom - setting.h) / 2;
  m.setting = {left, setting_top, left + setting.w, setting_top + setting.h};
  const Rect& n = m.notice_panel;
  m.login_panel = {n.left, n.top, n.left + n.width(), n.top + ch - (2 * n.top + 38)};
  // Centred in the 40 pixels below the panel, which ends at 285.
  const int sx = m.login_panel.right - setting.w;
  const int sy = m.login_panel.bottom + (40 - setting.h) / 2;
  m.login_setting = {sx, sy, sx + setting.w, sy + setting.h};
  return m;
}

Point CentredOrigin(const Rect& screen, int w, int h) {
  // Integer division truncates toward zero, also for a negative difference.
  return Point{screen.left + (screen.width() - w) / 2, screen.top + (screen.height() - h) / 2};
}

}  // namespace brimvale::ui
