#include "ui/win32/controls.h"

#include <windowsx.h>

#include <cstdio>

#include "ui/win32/wide.h"

namespace brimvale::ui {
namespace {

constexpr int kFallbackWidth = 96;
constexpr int kFallbackHeight = 24;

// The window's owner for a popup, its parent for a child.
HWND OwnerOf(HWND window) {
  HWND owner = GetWindow(window, GW_OWNER);
  return owner != nullptr ? owner : GetParent(window);
}

void DrawCentred(HDC dc, const std::wstring& text, RECT r, HFONT font, COLORREF colour) {
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colour);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
}

}  // namespace

// ---- ImageButton

ImageButton::ImageButton(const std::wstring& image_name, int command_id)
    : image_(LookupSkinImage(image_name)), command_id_(command_id) {}

bool ImageButton::Create(HWND parent, DWORD style, const Rect& r, const std::wstring& text) {
  return CreateWindowOf(0, style, parent, r, text);
}

int ImageButton::StateWidth() const {
  return Width(image_) > 0 && Height(image_) > 0 ? Width(image_) : kFallbackWidth;
}
int ImageButton::StateHeight() const {
  return Width(image_) > 0 && Height(image_) > 0 ? Height(image_) / 4 : kFallbackHeight;
}

int ImageButton::StateIndex() const {
  if (!IsEnabled()) return 3;
  if (pressed_) return 2;
  if (hover_) return 1;
  return 0;
}

void ImageButton::OnClick() {
  HWND parent = GetParent(hwnd());
  if (parent != nullptr && IsWindow(parent))
    SendMessageW(parent, WM_COMMAND, static_cast<WPARAM>(command_id_), 0);
}

void ImageButton::PaintFace(HDC dc) {
  RECT client{};
  GetClientRect(hwnd(), &client);
  const int w = client.right, h = client.bottom;
  const int state = StateIndex();
  if (image_ != nullptr && image_->image != nullptr) {
    DrawPart(image_, dc, &client, 0, h * state, w, h);
    return;
  }
  static const UINT kFrame[] = {DFCS_FLAT, 0, DFCS_PUSHED, DFCS_INACTIVE};
  DrawFrameControl(dc, &client, DFC_BUTTON, DFCS_BUTTONPUSH | kFrame[state]);
  std::wstring text = Text(128);
  if (!text.empty()) DrawCentred(dc, text, client, NormalFont(), GetSysColor(COLOR_BTNTEXT));
}

LRESULT ImageButton::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd(), &paint);
      PaintFace(dc);
      EndPaint(hwnd(), &paint);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_MOUSEMOVE:
      if (!hover_) {
        TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, hwnd(), HOVER_DEFAULT};
        TrackMouseEvent(&track);
        hover_ = true;
        Invalidate();
      }
      return 0;
    case WM_MOUSELEAVE:
      hover_ = false;
      pressed_ = false;
      Invalidate();
      return 0;
    case WM_LBUTTONDOWN:
      pressed_ = true;
      Invalidate();
      return 0;
    case WM_LBUTTONUP:
      if (pressed_) {
        pressed_ = false;
        Invalidate();
        OnClick();
      }
      return 0;
    case WM_ENABLE:
      // A press held while a dialog disabled the button never completes after it.
      if (wparam == FALSE) pressed_ = false;
      Invalidate();
      return 0;
    case WM_SETCURSOR: {
      if (Default(message, wparam, lparam) != 0) return 1;
      SetCursor(LoadCursorW(nullptr, IsEnabled() ? IDC_HAND : IDC_ARROW));
      return 1;
    }
    default: return Default(message, wparam, lparam);
  }
}

// ---- CloseButton

CloseButton::CloseButton(HWND controller) : ImageButton(L"close", 8), controller_(controller) {}

void CloseButton::OnClick() {
  if (controller_ != nullptr) PostMessageW(controller_, WM_COMMAND, 8, 0);
}

LRESULT CloseButton::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) {
    RECT r{};
    GetWindowRect(hwnd(), &r);
    HRGN ellipse = CreateEllipticRgn(0, 0, r.right - r.left, r.bottom - r.top);
    // The window owns the region from here on.
    if (ellipse != nullptr && SetWindowRgn(hwnd(), ellipse, FALSE) == 0) DeleteObject(ellipse);
    return 0;
  }
  if (message == WM_SYSCOMMAND) return SendMessageW(OwnerOf(hwnd()), message, wparam, lparam);
  return ImageButton::OnMessage(message, wparam, lparam);
}

// ---- FramedPanel

bool FramedPanel::Create(HWND parent, const Rect& r) {
  return CreateWindowOf(0, WS_CHILD | WS_VISIBLE | WS_BORDER | WS_CLIPCHILDREN, parent, r, L"");
}

void FramedPanel::PaintClient(HDC dc, const RECT& client) { FillRect(dc, &client, BackgroundBrush()); }

LRESULT FramedPanel::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCPAINT: {
      RECT window{}, client{};
      GetWindowRect(hwnd(), &window);
      OffsetRect(&window, -window.left, -window.top);
      GetClientRect(hwnd(), &client);
      MapWindowPoints(hwnd(), nullptr, reinterpret_cast<POINT*>(&client), 2);
      RECT screen{};
      GetWindowRect(hwnd(), &screen);
      OffsetRect(&client, -screen.left, -screen.top);
      HDC dc = GetWindowDC(hwnd());
      if (dc == nullptr) return 0;
      HRGN frame = CreateRectRgnIndirect(&window);
      HRGN inner = CreateRectRgnIndirect(&client);
      CombineRgn(frame, frame, inner, RGN_DIFF);
      SelectClipRgn(dc, frame);
      FillRect(dc, &window, BackgroundBrush());
      FrameRect(dc, &window, FrameBrush());
      SelectClipRgn(dc, nullptr);
      DeleteObject(inner);
      DeleteObject(frame);
      ReleaseDC(hwnd(), dc);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd(), &paint);
      RECT client{};
      GetClientRect(hwnd(), &client);
      PaintClient(dc, client);
      EndPaint(hwnd(), &paint);
      return 0;
    }
    default: return Default(message, wparam, lparam);
  }
}

// ---- BackdropPanel

bool BackdropPanel::Create(HWND parent, const Rect& r) {
  return CreateWindowOf(0, WS_CHILD | WS_VISIBLE, parent, r, L"");
}

LRESULT BackdropPanel::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_ERASEBKGND) return 1;
  if (message != WM_PAINT) return Default(message, wparam, lparam);
  if (!GetUpdateRect(hwnd(), nullptr, FALSE)) return 0;
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd(), &paint);
  RECT client{};
  GetClientRect(hwnd(), &client);
  // GetParent of an owned popup is its owner: the chain ends at the main window.
  HWND top = hwnd();
  for (HWND up = GetParent(top); up != nullptr; up = GetParent(up)) top = up;
  RECT source = client;
  MapWindowPoints(hwnd(), top, reinterpret_cast<POINT*>(&source), 2);
  DrawPart(main_image_, dc, &client, &source);
  EndPaint(hwnd(), &paint);
  return 0;
}

// ---- VersionLabel

bool VersionLabel::Create(HWND owner, const Rect& r) {
  return CreateWindowOf(0, WS_POPUP | WS_VISIBLE, owner, r, L"Client Version");
}

std::wstring VersionLabel::Text(const FileVersionFields& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", v.major & 0xFFu, v.minor & 0xFFu, v.build & 0xFFu,
                v.revision & 0xFFu);
  return Wide(text) + L" (Zem 专用版)";
}

LRESULT VersionLabel::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd(), &paint);
      RECT client{};
      GetClientRect(hwnd(), &client);
      FillRect(dc, &client, LabelBrush());
      std::wstring text = Text(source_ ? source_() : FileVersionFields{});
      RECT shadow = client;
      OffsetRect(&shadow, 1, 1);
      DrawCentred(dc, text, shadow, NormalFont(), RGB(0, 0, 0));
      DrawCentred(dc, text, client, NormalFont(), ColourRef(kLabelTextColour));
      EndPaint(hwnd(), &paint);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_SYSCOMMAND: return SendMessageW(OwnerOf(hwnd()), message, wparam, lparam);
    default: return Default(message, wparam, lparam);
  }
}

// ---- SkinProgressBar

SkinProgressBar::SkinProgressBar()
    : box_(LookupSkinImage(L"progress_box")), bar_(LookupSkinImage(L"progress_bar")) {}

SkinProgressBar::~SkinProgressBar() {
  Destroy();
  DropBackBuffer();
}

bool SkinProgressBar::Create(HWND parent, const Rect& r) {
  return CreateWindowOf(0, WS_CHILD | WS_VISIBLE, parent, r, L"");
}

int SkinProgressBar::PreferredHeight() const { return Height(box_) > 0 ? Height(box_) : 20; }

void SkinProgressBar::DropBackBuffer() {
  if (buffer_dc_ != nullptr) {
    SelectObject(buffer_dc_, buffer_old_);
    DeleteDC(buffer_dc_);
  }
  if (buffer_ != nullptr) DeleteObject(buffer_);
  buffer_dc_ = nullptr;
  buffer_ = nullptr;
  buffer_old_ = nullptr;
}

void SkinProgressBar::Paint(HDC dc, int w, int h) {
  RECT all{0, 0, w, h};
  FillRect(dc, &all, BackgroundBrush());
  const int bw = Width(box_), bh = Height(box_);
  if (bw > 0) {
    RECT left{0, 0, 8, h}, right{w - 8, 0, w, h}, middle{8, 0, w - 8, h};
    DrawPart(box_, dc, &left, 0, 0, 8, bh);
    DrawPart(box_, dc, &right, bw - 8, 0, 8, bh);
    DrawPart(box_, dc, &middle, 8, 0, bw - 16, bh);
  }
  ProgressBarModel::Fill fill = model_.Layout(w, Width(bar_));
  if (!fill.visible) return;
  RECT destination{fill.x0, 5, fill.x1, 19};
  if (fill.stretched) {
    DrawPart(bar_, dc, &destination, nullptr);
  } else {
    DrawPart(bar_, dc, &destination, 0, 0, fill.x1 - fill.x0, Height(bar_));
  }
  if (!fill.text.empty()) {
    RECT text{8, 5, w - 8, h - 5};
    DrawCentred(dc, Wide(fill.text), text, NormalFont(), ColourRef(kPercentTextColour));
  }
}

LRESULT SkinProgressBar::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE: {
      DropBackBuffer();
      const int w = LOWORD(lparam), h = HIWORD(lparam);
      HDC window_dc = GetDC(hwnd());
      if (window_dc != nullptr && w > 0 && h > 0) {
        buffer_dc_ = CreateCompatibleDC(window_dc);
        buffer_ = CreateCompatibleBitmap(window_dc, w, h);
        if (buffer_dc_ != nullptr && buffer_ != nullptr) {
          buffer_old_ = SelectObject(buffer_dc_, buffer_);
        } else {
          DropBackBuffer();
        }
      }
      if (window_dc != nullptr) ReleaseDC(hwnd(), window_dc);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd(), &paint);
      RECT client{};
      GetClientRect(hwnd(), &client);
      if (buffer_dc_ != nullptr) {
        Paint(buffer_dc_, client.right, client.bottom);
        BitBlt(dc, 0, 0, client.right, client.bottom, buffer_dc_, 0, 0, SRCCOPY);
      } else {
        Paint(dc, client.right, client.bottom);
      }
      EndPaint(hwnd(), &paint);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    default: break;
  }
  ProgressBarModel::Effect effect;
  bool handled = false;
  LParam result = model_.Handle(message, wparam, lparam, &effect, &handled);
  if (!handled) return Default(message, wparam, lparam);
  if (effect.kill_timer) KillTimer(hwnd(), kMarqueeTimerId);
  if (effect.start_timer_ms > 0) SetTimer(hwnd(), kMarqueeTimerId, effect.start_timer_ms, nullptr);
  if (effect.repaint) Invalidate();
  return static_cast<LRESULT>(result);
}

// ---- ProgressPanel

bool ProgressPanel::Create(HWND backdrop) {
  RECT area{};
  GetClientRect(backdrop, &area);
  return FramedPanel::Create(backdrop, Rect{0, 0, area.right, area.bottom});
}

LRESULT ProgressPanel::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) return bar_.Create(hwnd(), Rect{}) ? 0 : -1;
  if (message == WM_SIZE) {
    const int w = LOWORD(lparam), h = HIWORD(lparam);
    const int bar_height = bar_.PreferredHeight();
    MoveWindow(bar_.hwnd(), 52, h - bar_height - 8, w - 60, bar_height, TRUE);
    return 0;
  }
  return FramedPanel::OnMessage(message, wparam, lparam);
}

void ProgressPanel::PaintClient(HDC dc, const RECT& client) {
  FillRect(dc, &client, BackgroundBrush());
  std::wstring text = Text(1024);
  if (text.empty()) return;
  RECT r{client.left + 8, client.top + 4, client.right - 8, client.bottom - 4};
  HGDIOBJ old = SelectObject(dc, LargeFont());
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ColourRef(kPanelTextColour));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
            DT_LEFT | DT_TOP | DT_END_ELLIPSIS | DT_NOPREFIX);
  SelectObject(dc, old);
}

void ProgressPanel::SetText(const std::string& text) {
  SetWindowTextW(hwnd(), Wide(text).c_str());
  Invalidate();
}

void ProgressPanel::SetPosition(int position) {
  bar_.Show(SW_SHOWNORMAL);
  PostMessageW(bar_.hwnd(), kPbmSetPos, static_cast<WPARAM>(position), 0);
}

void ProgressPanel::SetMarquee(bool on) {
  bar_.Show(SW_SHOWNORMAL);
  PostMessageW(bar_.hwnd(), kPbmSetMarquee, on ? 1 : 0, 100);
}

}  // namespace brimvale::ui
