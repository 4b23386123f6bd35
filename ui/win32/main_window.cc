/*
 * Makes the launcher's top-level window out of a picture and keeps its companion windows in step
 * with it. Creating the window sends WM_CREATE, which runs Build: the picture goes to the system
 * as a layered bitmap, then the controller window is made, then the icons are set. A failure in
 * the first two steps makes WM_CREATE return -1, and Create then yields null. Afterwards the
 * message handler repositions, shows or hides the controller along with the window.
 */
#include "ui/win32/main_window.h"

#include "core/journal.h"
#include "resources/resource_ids.h"
#include "ui/layout.h"

namespace brimvale::ui {

// The picture is looked up here because WM_CREATE, sent from inside CreateWindowOf, already needs
// it.
MainWindow::MainWindow(Options options) : options_(std::move(options)), skin_(LookupSkinImage(L"main")) {}

// Destroying here, not in the base destructor, lets WM_DESTROY still reach this class's OnMessage,
// so on_destroy runs.
MainWindow::~MainWindow() {
  // The owned popups go with the main window; their objects after it.
  Destroy();
  controller_.reset();
}

std::unique_ptr<MainWindow> MainWindow::Create(Options options) {
  std::unique_ptr<MainWindow> window(new MainWindow(std::move(options)));
  if (!window->CreateWindowOf(WS_EX_LAYERED, WS_POPUP, nullptr, Rect{}, window->options_.title)) {
    // The code is read before the controller is dropped and set again after it, since destroying
    // windows may change it.
    DWORD error = GetLastError();
    window->controller_.reset();
    SetLastError(error != 0 ? error : ERROR_CANNOT_MAKE);
    return nullptr;
  }
  return window;
}

bool MainWindow::ComposeLayered() {
  const int w = Width(skin_), h = Height(skin_);
  if (w <= 0 || h <= 0) return false;
  const Point origin =
      CentredOrigin(Rect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}, w, h);
  // The window was created with an empty rectangle and gets its real size here. The WM_MOVE this
  // causes finds controller_ still null.
  MoveWindow(hwnd(), origin.x, origin.y, w, h, FALSE);
  RECT placed{};
  GetWindowRect(hwnd(), &placed);
  POINT destination{placed.left, placed.top};

  HDC window_dc = GetDC(hwnd());
  if (window_dc == nullptr) return false;
  HDC memory = CreateCompatibleDC(window_dc);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;  // bottom-up rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib =
      memory == nullptr ? nullptr : CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool updated = false;
  if (dib != nullptr) {
    HGDIOBJ old = SelectObject(memory, dib);
    // The DIB starts fully transparent; the picture brings its premultiplied alpha.
    if (DrawWhole(skin_, memory, w, h)) {
      SIZE size{w, h};
      POINT source{0, 0};
      // The constant alpha of 255 leaves the picture's own per-pixel alpha as the only
      // transparency.
      BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      updated = UpdateLayeredWindow(hwnd(), window_dc, &destination, &size, memory, &source, 0, &blend,
                                    ULW_ALPHA) != FALSE;
      if (!updated) LogLine("Update layered window failed, error: %d", static_cast<int>(GetLastError()));
    }
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(memory, old);
    DeleteObject(dib);
  }
  if (memory != nullptr) DeleteDC(memory);
  ReleaseDC(hwnd(), window_dc);
  return updated;
}

bool MainWindow::Build() {
  if (!ComposeLayered()) return false;
  if (options_.make_controller) {
    controller_ = options_.make_controller(this, skin_);
  } else {
    controller_ = std::make_unique<ControllerWindow>(this, skin_, options_.version);
  }
  if (!controller_ || !controller_->Create()) return false;
  // The taskbar button and the task switcher show the launcher's icon.
  HINSTANCE instance = GetModuleHandleW(nullptr);
  for (auto [which, metric] : {std::pair{ICON_BIG, SM_CXICON}, {ICON_SMALL, SM_CXSMICON}}) {
    const int size = GetSystemMetrics(metric);
    HANDLE icon =
        LoadImageW(instance, MAKEINTRESOURCEW(BRIMVALE_ICON_GROUP), IMAGE_ICON, size, size, LR_SHARED);
    // A missing icon does not fail the creation. LR_SHARED leaves the icon owned by the system, so
    // nothing destroys it here.
    if (icon != nullptr)
      SendMessageW(hwnd(), WM_SETICON, static_cast<WPARAM>(which), reinterpret_cast<LPARAM>(icon));
  }
  return true;
}

LRESULT MainWindow::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE: return Build() ? 0 : -1;
    case WM_NCHITTEST: {
      LRESULT hit = Default(message, wparam, lparam);
      // Reporting the client area as a caption makes Windows drag the window by it.
      return hit == HTCLIENT ? HTCAPTION : hit;
    }
    case WM_ERASEBKGND: return 1;
    case WM_MOVE:
    case WM_ACTIVATE:
      if (controller_) controller_->Reposition();
      return 0;
    case WM_SHOWWINDOW:
      // A zero lparam means a direct ShowWindow call; other values report changes such as the
      // owner being minimised, which are not passed on.
      if (controller_ && controller_->hwnd() != nullptr && lparam == 0) {
        controller_->Show(wparam ? SW_SHOW : SW_HIDE);
      }
      return Default(message, wparam, lparam);
    case WM_CLOSE:
      // While a dialog owned by the content window is open the close button is disabled.
      if (controller_ && controller_->close_button() != nullptr &&
          !controller_->close_button()->IsEnabled()) {
        return 0;
      }
      return Default(message, wparam, lparam);
    case WM_DESTROY:
      if (options_.on_destroy) options_.on_destroy();
      return 0;
    default: return Default(message, wparam, lparam);
  }
}

}  // namespace brimvale::ui
