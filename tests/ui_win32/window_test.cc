// The Windows windows without looking at the screen: the skin registry and the layered
// picture's bits, the buttons' click rule and the progress bar's messages on real windows,
// and the main window's group: places, layouts, dragging and the close rule.
#include <windows.h>
// after windows.h
#include <objidl.h>
#include <gdiplus.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ui/messages.h"
#include "ui/win32/controls.h"
#include "ui/win32/main_window.h"
#include "ui/win32/skin.h"

namespace brimvale::ui {
namespace {

// GDI+ and the registry over this test's own resources, as start-up makes them.
class Win32Ui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, nullptr), Gdiplus::Ok);
    // Wine makes the desktop on the first window; on a loaded machine that first try can fail.
    // Wait until windows can be made, so that every test meets a desktop that is there.
    for (int tries = 0; tries < 100; ++tries) {
      HWND probe =
          CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      if (probe != nullptr) {
        DestroyWindow(probe);
        return;
      }
      Sleep(300);
    }
    FAIL() << "no window can be made";
  }
  static void TearDownTestSuite() { Gdiplus::GdiplusShutdown(token_); }
  void SetUp() override { SkinImageRegistry::Create(GetModuleHandleW(nullptr)); }
  void TearDown() override { SkinImageRegistry::Destroy(); }

  // Handles what is queued (posted commands, paints, timers).
  static void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  static ULONG_PTR token_;
};
ULONG_PTR Win32Ui::token_ = 0;

TEST_F(Win32Ui, RegistryDecodesOnceAndForgetsWhatIsMissing) {
  SkinImageRegistry* registry = SkinImageRegistry::Get();
  ImageSlot* main = registry->Lookup(L"main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(registry->Lookup(L"main"), main);
  EXPECT_EQ(Width(main), 794);
  EXPECT_EQ(Height(main), 548);
  EXPECT_EQ(registry->Lookup(L"no_such_picture"), nullptr);
  EXPECT_EQ(registry->Lookup(L"no_such_picture"), nullptr);
  EXPECT_EQ(registry->size(), 1u);
  // The system finds the resource whatever the case; the map keeps each name as asked.
  ImageSlot* upper = registry->Lookup(L"MAIN");
  ASSERT_NE(upper, nullptr);
  EXPECT_NE(upper, main);
  EXPECT_EQ(registry->size(), 2u);

  EXPECT_EQ(Width(nullptr), 0);
  EXPECT_EQ(Height(nullptr), 0);
  HDC dc = CreateCompatibleDC(nullptr);
  EXPECT_FALSE(DrawWhole(nullptr, dc, 10, 10));
  ImageSlot empty;
  EXPECT_FALSE(DrawPart(&empty, dc, nullptr, nullptr));
  DeleteDC(dc);
}

// What the layered window is given: the picture in a bottom-up 32-bit DIB with its alpha,
// colours premultiplied, fully transparent where the picture is.
TEST_F(Win32Ui, PictureDrawsWithItsAlphaIntoTheLayeredBitmap) {
  ImageSlot* main = LookupSkinImage(L"main");
  const int w = Width(main), h = Height(main);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(dib, nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  ASSERT_TRUE(DrawWhole(main, dc, w, h));
  GdiFlush();
  auto pixel = [&](int x, int y) { return static_cast<const uint32_t*>(bits)[(h - 1 - y) * w + x]; };
  EXPECT_EQ(pixel(0, 0) >> 24, 0u) << "the corner is outside the picture's shape";
  EXPECT_EQ(pixel(0, 0), 0u);
  const uint32_t inside = pixel(w / 2, h / 2);
  EXPECT_EQ(inside >> 24, 255u);
  int soft = 0;
  for (int x = 0; x < w; ++x) {
    const uint32_t p = pixel(x, h / 2);
    const uint32_t a = p >> 24;
    if (a > 0 && a < 255) {
      ++soft;
      for (int shift : {0, 8, 16}) EXPECT_LE((p >> shift) & 0xFFu, a) << "premultiplied at x " << x;
    }
  }
  EXPECT_GT(soft, 0) << "the picture's edge blends";
  SelectObject(dc, old);
  DeleteObject(dib);
  DeleteDC(dc);
}

// A parent that records the commands its children send.
class Recorder : public Window {
 public:
  bool Create() { return CreateWindowOf(0, WS_POPUP, nullptr, Rect{0, 0, 300, 200}, L"recorder"); }
  std::vector<int> commands;

 protected:
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override {
    if (message == WM_COMMAND) commands.push_back(LOWORD(wparam));
    return Default(message, wparam, lparam);
  }
};

TEST_F(Win32Ui, ButtonClicksOnlyOnPressAndReleaseWithoutLeaving) {
  Recorder parent;
  ASSERT_TRUE(parent.Create());
  ImageButton button(L"btn_ok", 1);
  ASSERT_EQ(button.StateWidth(), 83);
  ASSERT_EQ(button.StateHeight(), 24);
  ASSERT_TRUE(button.Create(parent.hwnd(), WS_CHILD | WS_VISIBLE, Rect{10, 10, 93, 34}, L"Ok"));
  HWND b = button.hwnd();
  struct Case {
    const char* what;
    std::vector<UINT> messages;
    size_t clicks;
  } cases[] = {
      {"press and release", {WM_LBUTTONDOWN, WM_LBUTTONUP}, 1},
      {"release alone", {WM_LBUTTONUP}, 0},
      {"press, leave, release", {WM_LBUTTONDOWN, WM_MOUSELEAVE, WM_LBUTTONUP}, 0},
      {"double click", {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}, 1},
  };
  for (const Case& c : cases) {
    parent.commands.clear();
    for (UINT message : c.messages) SendMessageW(b, message, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(parent.commands.size(), c.clicks) << c.what;
    if (!parent.commands.empty()) {
      EXPECT_EQ(parent.commands[0], 1) << c.what;
    }
  }
  // The face's row: hover, pressed, and disabled above both.
  SendMessageW(b, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(button.StateIndex(), 1);
  SendMessageW(b, WM_LBUTTONDOWN, 0, MAKELPARAM(5, 5));
  EXPECT_EQ(button.StateIndex(), 2);
  // A dialog disables the button with the press held: no click pairs with it afterwards.
  EnableWindow(b, FALSE);
  EXPECT_EQ(button.StateIndex(), 3);
  EnableWindow(b, TRUE);
  parent.commands.clear();
  SendMessageW(b, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  EXPECT_TRUE(parent.commands.empty());
}

TEST_F(Win32Ui, ProgressBarAnswersTheProgressBarMessages) {
  Recorder parent;
  ASSERT_TRUE(parent.Create());
  SkinProgressBar bar;
  ASSERT_TRUE(bar.Create(parent.hwnd(), Rect{0, 0, 200, 20}));
  HWND b = bar.hwnd();
  struct Case {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    LRESULT result;
    int position;
  } cases[] = {
      {kPbmSetPos, static_cast<WPARAM>(-5), 0, 0, 0},  // below the minimum: the minimum
      {kPbmSetPos, 95, 0, 0, 95},
      {kPbmSetPos, 95, 0, 95, 95},  // the same again
      {kPbmSetStep, 10, 0, 10, 95},
      {kPbmStepIt, 0, 0, 95, 0},       // past the maximum it wraps
      {kPbmSetRange32, 50, 60, 0, 0},  // refused: the position is outside
      {kPbmSetRange, 0, MAKELPARAM(0, 200), MAKELPARAM(0, 100), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SendMessageW(b, c.message, c.wparam, c.lparam), c.result) << "message " << c.message;
    EXPECT_EQ(bar.model().position(), c.position) << "message " << c.message;
  }
  EXPECT_EQ(bar.PreferredHeight(), 22);
  // The marquee moves on its own timer.
  EXPECT_EQ(SendMessageW(b, kPbmSetMarquee, 1, 10), 1);
  EXPECT_EQ(bar.model().marquee_offset(), 0);
  const DWORD until = GetTickCount() + 5000;
  while (bar.model().marquee_offset() < 10 && GetTickCount() < until) {
    Pump();
    Sleep(5);
  }
  EXPECT_GE(bar.model().marquee_offset(), 10);
  SendMessageW(b, kPbmSetMarquee, 0, 0);
  EXPECT_EQ(bar.model().marquee_offset(), -1);
}

// The whole group as start-up makes it, with a plain controller window.
class MainWindowTest : public Win32Ui {
 protected:
  void SetUp() override {
    Win32Ui::SetUp();
    MainWindow::Options options;
    options.title = L"test";
    options.on_destroy = [this] { destroyed_ = true; };
    window_ = MainWindow::Create(std::move(options));
    ASSERT_NE(window_, nullptr) << GetLastError();
    ShowWindow(window_->hwnd(), SW_SHOWNORMAL);
    Pump();
  }
  void TearDown() override {
    window_.reset();
    Win32Ui::TearDown();
  }
  RECT ScreenRect(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r;
  }
  // Top-left corner of a window relative to the main window's.
  POINT Offset(HWND window) {
    RECT m = ScreenRect(window_->hwnd()), r = ScreenRect(window);
    return POINT{r.left - m.left, r.top - m.top};
  }
  RECT ChildRect(Window* child) {
    RECT r = ScreenRect(child->hwnd());
    MapWindowPoints(nullptr, window_->controller()->hwnd(), reinterpret_cast<POINT*>(&r), 2);
    return r;
  }

  std::unique_ptr<MainWindow> window_;
  bool destroyed_ = false;
};

TEST_F(MainWindowTest, PopupsSitAtTheirPlacesAndFollowADrag) {
  ControllerWindow* c = window_->controller();
  RECT m = ScreenRect(window_->hwnd());
  EXPECT_EQ(m.right - m.left, 794);
  EXPECT_EQ(m.bottom - m.top, 548);
  EXPECT_EQ(m.left, (GetSystemMetrics(SM_CXSCREEN) - 794) / 2);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as created" : "after a drag");
    POINT close = Offset(c->close_button()->hwnd()), label = Offset(c->version_label()->hwnd()),
          content = Offset(c->hwnd());
    EXPECT_EQ(close.x, 618);
    EXPECT_EQ(close.y, 111);
    EXPECT_EQ(label.x, 444);
    EXPECT_EQ(label.y, 467);
    EXPECT_EQ(content.x, 151);
    EXPECT_EQ(content.y, 133);
    RECT r = ScreenRect(c->hwnd());
    EXPECT_EQ(r.right - r.left, 459);
    EXPECT_EQ(r.bottom - r.top, 328);
    EXPECT_TRUE(c->close_button()->IsVisible());
    SetWindowPos(window_->hwnd(), nullptr, m.left + 37, m.top - 21, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    Pump();
  }
  // Any opaque point of the picture drags the window.
  RECT now = ScreenRect(window_->hwnd());
  EXPECT_EQ(SendMessageW(window_->hwnd(), WM_NCHITTEST, 0, MAKELPARAM(now.left + 397, now.top + 520)),
            HTCAPTION);
}

TEST_F(MainWindowTest, LoginLayoutAndBackRestoreTheSettingButton) {
  ControllerWindow* c = window_->controller();
  const RECT setting = ChildRect(c->setting_button());
  EXPECT_EQ(setting.left, 368);
  EXPECT_EQ(setting.top, 266);
  c->ShowLoginLayout();
  const RECT panel = ChildRect(c->browser_panel());
  EXPECT_EQ(panel.left, 5);
  EXPECT_EQ(panel.top, 5);
  EXPECT_EQ(panel.right, 454);
  EXPECT_EQ(panel.bottom, 285);
  const RECT login = ChildRect(c->setting_button());
  EXPECT_EQ(login.left, 371);
  EXPECT_EQ(login.top, 293);
  EXPECT_FALSE(c->ok_button()->IsVisible());
  EXPECT_FALSE(c->backdrop()->IsVisible());
  c->ShowNoticeLayout();
  const RECT back = ChildRect(c->setting_button());
  EXPECT_EQ(back.left, setting.left);
  EXPECT_EQ(back.top, setting.top);
  EXPECT_EQ(ChildRect(c->browser_panel()).bottom, 213);
  EXPECT_TRUE(c->cancel_button()->IsVisible());
}

TEST_F(MainWindowTest, CloseIsRefusedWhileTheContentWindowIsDisabled) {
  ControllerWindow* c = window_->controller();
  // A dialog owned by the content window disables it, and the close button with it.
  EnableWindow(c->hwnd(), FALSE);
  EXPECT_FALSE(c->close_button()->IsEnabled());
  SendMessageW(window_->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window_->hwnd()));
  EXPECT_FALSE(destroyed_);
  EnableWindow(c->hwnd(), TRUE);
  EXPECT_TRUE(c->close_button()->IsEnabled());
  // Alt+F4 on a popup acts on the main window.
  SendMessageW(c->close_button()->hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(destroyed_);
  EXPECT_EQ(window_->hwnd(), nullptr);
}

TEST_F(MainWindowTest, CloseButtonPostsItsCommandToTheController) {
  ControllerWindow* c = window_->controller();
  std::vector<int> commands;
  c->SetCommandObserver([&](int id) { commands.push_back(id); });
  HWND close = c->close_button()->hwnd();
  SendMessageW(close, WM_LBUTTONDOWN, 0, MAKELPARAM(17, 17));
  SendMessageW(close, WM_LBUTTONUP, 0, MAKELPARAM(17, 17));
  EXPECT_TRUE(commands.empty()) << "posted, not sent";
  Pump();
  EXPECT_EQ(commands, std::vector<int>{8});
  // The button is the ellipse of its rectangle.
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  ASSERT_NE(GetWindowRgn(close, region), ERROR);
  EXPECT_TRUE(PtInRegion(region, 17, 17));
  EXPECT_FALSE(PtInRegion(region, 1, 1));
  DeleteObject(region);
}

TEST_F(Win32Ui, NoMainPictureMeansNoMainWindow) {
  SkinImageRegistry::Destroy();  // nothing can be looked up
  MainWindow::Options options;
  options.title = L"test";
  EXPECT_EQ(MainWindow::Create(std::move(options)), nullptr);
}

}  // namespace
}  // namespace brimvale::ui
