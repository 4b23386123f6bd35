// What every window of the interface shares: the one window class, a window object that owns
// its HWND and routes that window's messages to itself, the shared fonts and brushes.
// UI thread only.
#pragma once

#include <windows.h>

#include <string>

#include "ui/geometry.h"
#include "ui/messages.h"

namespace brimvale::ui {

// The class of every window the launcher creates itself (dialogs and message boxes aside).
inline constexpr wchar_t kWindowClassName[] = L"028C924F-07B5-48AE-A782-59055DFD3870";

// Registers the shared class on first use (CS_HREDRAW, CS_VREDRAW, CS_DBLCLKS, no background
// brush, the arrow cursor); later calls find it. False when it can be neither found nor made.
bool RegisterSharedWindowClass();

// The shared class's procedure: routes each message to the window object made with it.
LRESULT CALLBACK SharedWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// A window of the shared class, owned by this object: the object is destroyed after its window
// (the destructor destroys a window still there). Messages the handler does not take go to
// DefWindowProcW.
class Window {
 public:
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND hwnd() const { return hwnd_; }
  // Creates the window; false (GetLastError set) when it cannot be made.
  bool CreateWindowOf(DWORD ex_style, DWORD style, HWND parent, const Rect& r, const std::wstring& text);
  void Destroy();

  void Show(int command = SW_SHOW) const;
  void Hide() const { Show(SW_HIDE); }
  bool IsVisible() const { return hwnd_ != nullptr && IsWindowVisible(hwnd_); }
  void SetEnabled(bool enabled) const;
  bool IsEnabled() const { return hwnd_ != nullptr && IsWindowEnabled(hwnd_); }
  void Invalidate(bool erase = false) const;
  // The window text, up to capacity characters.
  std::wstring Text(size_t capacity) const;

 protected:
  Window() = default;
  // This window's messages. The default is DefWindowProcW.
  virtual LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Default(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  friend LRESULT CALLBACK SharedWindowProcedure(HWND, UINT, WPARAM, LPARAM);
  HWND hwnd_ = nullptr;
};

// The shared drawing resources, made once on first use and kept until the process ends.
HBRUSH BackgroundBrush();  // kBackgroundColour
HBRUSH FrameBrush();       // kFrameColour
HBRUSH LabelBrush();       // kLabelColour
// The shared fonts from the system's icon-title font: 12 and 14 pixels high (a character
// height when that font's height is not positive, else a cell height), the larger one medium.
// False when they cannot be made; the getters then give the stock GUI font.
bool CreateSharedFonts();
HFONT NormalFont();
HFONT LargeFont();

inline COLORREF ColourRef(Rgb c) { return RGB(c.r, c.g, c.b); }
inline RECT ToRect(const Rect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

}  // namespace brimvale::ui
