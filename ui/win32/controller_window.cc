#include "ui/win32/controller_window.h"

#include "ui/win32/main_window.h"

namespace brimvale::ui {
namespace {

ButtonSize SizeOf(const wchar_t* picture) {
  ImageSlot* slot = LookupSkinImage(picture);
  if (Width(slot) <= 0 || Height(slot) <= 0) return ButtonSize{};
  return ButtonSize{Width(slot), Height(slot) / 4};
}

// Moves a window, keeping its z-order (and its size when size is null), never activating it.
void Place(HWND window, int x, int y, const SIZE* size = nullptr) {
  if (window == nullptr) return;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | (size == nullptr ? SWP_NOSIZE : 0);
  SetWindowPos(window, nullptr, x, y, size ? size->cx : 0, size ? size->cy : 0, flags);
}

}  // namespace

ControllerWindow::ControllerWindow(MainWindow* main_window, ImageSlot* skin, VersionSource version)
    : main_window_(main_window),
      skin_(skin),
      version_(std::move(version)),
      metrics_(ComputeLayout(SizeOf(L"btn_ok"), SizeOf(L"btn_setting"), SizeOf(L"btn_cancel"))) {}

ControllerWindow::~ControllerWindow() {
  // This window (and with it its children), then the popups; the objects after their windows.
  Destroy();
  if (close_) close_->Destroy();
  if (label_) label_->Destroy();
}

HWND ControllerWindow::main_hwnd() const { return main_window_ != nullptr ? main_window_->hwnd() : nullptr; }

bool ControllerWindow::Create() { return CreateWindowOf(0, WS_POPUP, main_hwnd(), Rect{}, L""); }

bool ControllerWindow::CreateChildren() {
  const LayoutMetrics& m = metrics_;
  // The companions are owned by the main window; they show with this window.
  close_ = std::make_unique<CloseButton>(hwnd());
  const int cw = close_->StateWidth(), ch = close_->StateHeight();
  if (!close_->Create(main_hwnd(), WS_POPUP, Rect{m.close_x, m.close_y, m.close_x + cw, m.close_y + ch},
                      L"Close")) {
    return false;
  }
  label_ = std::make_unique<VersionLabel>(version_);
  if (!label_->Create(main_hwnd(), m.version_label)) return false;
  label_->Hide();

  browser_panel_ = std::make_unique<FramedPanel>();
  if (!browser_panel_->Create(hwnd(), m.notice_panel)) browser_panel_.reset();  // then no browser
  backdrop_ = std::make_unique<BackdropPanel>(skin_);
  if (!backdrop_->Create(hwnd(), m.backdrop)) return false;
  ok_ = std::make_unique<ImageButton>(L"btn_ok", kCommandOk);
  cancel_ = std::make_unique<ImageButton>(L"btn_cancel", kCommandCancel);
  setting_ = std::make_unique<ImageButton>(L"btn_setting", kCommandSetting);
  if (!ok_->Create(hwnd(), WS_CHILD | WS_VISIBLE | WS_DISABLED, m.ok, L"Ok") ||
      !cancel_->Create(hwnd(), WS_CHILD | WS_VISIBLE, m.cancel, L"Cancel") ||
      !setting_->Create(hwnd(), WS_CHILD | WS_VISIBLE, m.setting, L"Setting")) {
    return false;
  }
  setting_notice_ = m.setting;
  return true;
}

LParam ControllerWindow::HandleMessage(uint32_t, WParam, LParam) { return 0; }

void ControllerWindow::OnCommand(int id) {
  if (observer_) observer_(id);
}

LRESULT ControllerWindow::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: return CreateChildren() ? 0 : -1;
    case WM_PAINT: {
      if (GetUpdateRect(hwnd(), nullptr, FALSE)) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd(), &paint);
        RECT client{};
        GetClientRect(hwnd(), &client);
        DrawPart(skin_, dc, &client, metrics_.content.left, metrics_.content.top, client.right,
                 client.bottom);
        EndPaint(hwnd(), &paint);
        // This window does not clip its children (their transparent pixels show it), so
        // the children it painted over draw themselves again on top.
        for (HWND child = GetWindow(hwnd(), GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT)) {
          RECT r{}, overlap{};
          GetWindowRect(child, &r);
          MapWindowPoints(nullptr, hwnd(), reinterpret_cast<POINT*>(&r), 2);
          if (IsWindowVisible(child) && IntersectRect(&overlap, &r, &paint.rcPaint))
            InvalidateRect(child, nullptr, FALSE);
        }
      }
      if (label_) label_->Invalidate();
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_SHOWWINDOW:
      if (lparam == 0) {
        // Shown without taking the activation from this window, which holds the browser.
        for (Window* popup : {static_cast<Window*>(close_.get()), static_cast<Window*>(label_.get())}) {
          if (popup != nullptr) popup->Show(wparam ? SW_SHOWNOACTIVATE : SW_HIDE);
        }
        if (wparam) Reposition();
      }
      return Default(message, wparam, lparam);
    case WM_ENABLE:
      if (close_) close_->SetEnabled(wparam != FALSE);
      return 0;
    case WM_SYSCOMMAND:
      // Alt+F4 and the system menu's keys act on the main window.
      return SendMessageW(main_hwnd(), message, wparam, lparam);
    case WM_COMMAND: OnCommand(LOWORD(wparam)); return 0;
    default: return Default(message, wparam, lparam);
  }
}

void ControllerWindow::Reposition() {
  RECT r{};
  if (main_hwnd() == nullptr || !GetWindowRect(main_hwnd(), &r)) return;
  if (close_) Place(close_->hwnd(), r.left + metrics_.close_x, r.top + metrics_.close_y);
  if (label_) Place(label_->hwnd(), r.left + metrics_.version_label.left, r.top + metrics_.version_label.top);
  const Rect& c = metrics_.content;
  SIZE size{c.width(), c.height()};
  Place(hwnd(), r.left + c.left, r.top + c.top, &size);
}

void ControllerWindow::ShowLoginLayout() {
  backdrop_->Hide();
  ok_->Hide();
  cancel_->Hide();
  const Rect& p = metrics_.login_panel;
  if (browser_panel_) {
    SIZE size{p.width(), p.height()};
    Place(browser_panel_->hwnd(), p.left, p.top, &size);
    browser_panel_->Show();
    FitBrowser();
  }
  const Rect& s = metrics_.login_setting;
  Place(setting_->hwnd(), s.left, s.top);
  setting_->Show();
}

void ControllerWindow::ShowNoticeLayout() {
  const Rect& n = metrics_.notice_panel;
  if (browser_panel_) {
    SIZE size{n.width(), n.height()};
    Place(browser_panel_->hwnd(), n.left, n.top, &size);
    browser_panel_->Show();
    FitBrowser();
  }
  backdrop_->Show();
  ok_->Show();
  cancel_->Show();
  Place(setting_->hwnd(), setting_notice_.left, setting_notice_.top);
  setting_->Show();
}

}  // namespace brimvale::ui
