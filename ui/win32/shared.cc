/*
 * Gives the launcher's windows one class and one procedure that hands each message to the C++
 * object behind the HWND, plus shared fonts and brushes. The object's address travels as creation
 * data, is stored in the window at WM_NCCREATE and is cleared at WM_NCDESTROY or when WM_CREATE
 * fails. From the first of these to the last, hwnd_ and the stored pointer refer to each other.
 */
#include "ui/win32/shared.h"

#include <vector>

namespace brimvale::ui {

bool RegisterSharedWindowClass() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW found{};
  found.cbSize = sizeof found;
  if (GetClassInfoExW(instance, kWindowClassName, &found)) return true;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  // Without CS_DBLCLKS Windows would send a second WM_LBUTTONDOWN instead of WM_LBUTTONDBLCLK.
  window_class.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  window_class.lpfnWndProc = SharedWindowProcedure;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kWindowClassName;
  return RegisterClassExW(&window_class) != 0;
}

// The derived part is already gone here, so messages sent by this call reach only
// Window::OnMessage. A class that must see its own WM_DESTROY calls Destroy in its own destructor.
Window::~Window() { Destroy(); }

bool Window::CreateWindowOf(DWORD ex_style, DWORD style, HWND parent, const Rect& r,
                            const std::wstring& text) {
  if (!RegisterSharedWindowClass()) return false;
  // The creation data names the object that takes the window's messages.
  HWND window = CreateWindowExW(ex_style, kWindowClassName, text.c_str(), style, r.left, r.top, r.width(),
                                r.height(), parent, nullptr, GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;
  // WM_NCCREATE set hwnd_ already; a window whose WM_CREATE failed is gone again.
  return hwnd_ != nullptr;
}

void Window::Destroy() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  hwnd_ = nullptr;
}

void Window::Show(int command) const {
  if (hwnd_ != nullptr) ShowWindow(hwnd_, command);
}

void Window::SetEnabled(bool enabled) const {
  if (hwnd_ != nullptr) EnableWindow(hwnd_, enabled ? TRUE : FALSE);
}

void Window::Invalidate(bool erase) const {
  if (hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, erase ? TRUE : FALSE);
}

std::wstring Window::Text(size_t capacity) const {
  if (hwnd_ == nullptr || capacity == 0) return {};
  // One extra element holds the terminator: a capacity of 10 gives a buffer of 11 and at most 10
  // characters.
  std::vector<wchar_t> buffer(capacity + 1, L'\0');
  int n = GetWindowTextW(hwnd_, buffer.data(), static_cast<int>(buffer.size()));
  return std::wstring(buffer.data(), static_cast<size_t>(n > 0 ? n : 0));
}

LRESULT Window::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  return Default(message, wparam, lparam);
}

LRESULT Window::Default(UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

LRESULT CALLBACK SharedWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    // Set before the first OnMessage call, because Default passes hwnd_ on to DefWindowProcW.
    self->hwnd_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  // Messages such as WM_GETMINMAXINFO can arrive before WM_NCCREATE, when no object is known yet.
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  // The object is touched again after WM_NCDESTROY and after a failed WM_CREATE, so a handler must
  // not delete it in either.
  LRESULT result = self->OnMessage(message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
  } else if (message == WM_CREATE && result == -1) {
    // Creation fails; the window is destroyed right after this returns.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    // The closing messages of the failed window now go to DefWindowProcW and not to the object,
    // and CreateWindowOf sees null.
    self->hwnd_ = nullptr;
  }
  return result;
}

namespace {

HBRUSH Solid(Rgb colour) { return CreateSolidBrush(ColourRef(colour)); }

HFONT g_normal = nullptr;
HFONT g_large = nullptr;

}  // namespace

// The callers share one handle, so none of them may delete it.
HBRUSH BackgroundBrush() {
  static HBRUSH brush = Solid(kBackgroundColour);
  return brush;
}

HBRUSH FrameBrush() {
  static HBRUSH brush = Solid(kFrameColour);
  return brush;
}

HBRUSH LabelBrush() {
  static HBRUSH brush = Solid(kLabelColour);
  return brush;
}

bool CreateSharedFonts() {
  if (g_normal != nullptr) return true;
  LOGFONTW font{};
  // Each source is tried only when the one before it fails; the literal font is the last resort.
  if (!SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof font, &font, 0) &&
      GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font) == 0 &&
      GetObjectW(GetStockObject(SYSTEM_FONT), sizeof font, &font) == 0) {
    font = LOGFONTW{};
    font.lfHeight = 12;
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = GB2312_CHARSET;
    wcscpy(font.lfFaceName, L"宋体");
  }
  // A negative height means character height, a positive one cell height, and the sign is kept:
  // -16 gives -12 and -14, while 16 gives 12 and 14.
  const bool character_height = font.lfHeight <= 0;
  font.lfHeight = character_height ? -12 : 12;
  g_normal = CreateFontIndirectW(&font);
  if (g_normal == nullptr) return false;
  font.lfWeight = FW_MEDIUM;
  font.lfHeight = character_height ? -14 : 14;
  g_large = CreateFontIndirectW(&font);
  if (g_large == nullptr) {
    // Both fonts exist or neither does, so the test of g_normal at the top stands for the pair and
    // a later call tries again.
    DeleteObject(g_normal);
    g_normal = nullptr;
    return false;
  }
  return true;
}

HFONT NormalFont() {
  return g_normal != nullptr ? g_normal : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}
HFONT LargeFont() {
  return g_large != nullptr ? g_large : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace brimvale::ui
