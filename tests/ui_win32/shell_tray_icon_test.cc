// The tray icon: its record and menu, one icon per hide and none per show of the window it
// follows, the callback and menu commands, and a screenshot of the icon with its menu open.
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/win32/shell/tray_icon.h"

namespace brimvale::ui {
namespace {

using testing::PumpUntil;
using testing::TestWindow;

// Whether the shell holds an icon for the record (only an existing icon can be modified).
bool IconExists(const NOTIFYICONDATAW& record) {
  NOTIFYICONDATAW probe = record;
  probe.cbSize = kTrayRecordSize;
  probe.uFlags = NIF_TIP;
  return Shell_NotifyIconW(NIM_MODIFY, &probe) != FALSE;
}

std::wstring MenuText(HMENU menu, UINT position) {
  wchar_t text[64] = {};
  GetMenuStringW(menu, position, text, 64, MF_BYPOSITION);
  return text;
}

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(window_.hwnd(), nullptr) << window_.error();
    TrayIcon::Options options;
    options.title = title_;
    options.on_command = [this](int command) { commands_.push_back(command); };
    tray_ = TrayIcon::Create(std::move(options));
    ASSERT_NE(tray_, nullptr);
    tray_->TrackWindow(window_.hwnd());
  }

  const std::string title_ = "\xe8\xbf\x9c\xe8\xa1\x8c launcher";  // "远行 launcher"
  TestWindow window_{320, 200, true, L"tray owner"};
  std::vector<int> commands_;
  std::unique_ptr<TrayIcon> tray_;
};

TEST_F(TrayIconTest, TheRecordAndTheMenuAreThoseOfTheLauncher) {
  const NOTIFYICONDATAW& record = tray_->record();
  EXPECT_EQ(record.cbSize, 0u);  // not shown yet
  EXPECT_EQ(record.hWnd, window_.hwnd());
  EXPECT_EQ(record.uID, GetCurrentProcessId());
  EXPECT_EQ(record.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(record.uCallbackMessage, 1137u);
  EXPECT_NE(record.hIcon, nullptr);
  EXPECT_NE(record.hIcon, LoadIconW(nullptr, IDI_APPLICATION));  // the launcher's icon group 102
  EXPECT_EQ(std::wstring(record.szTip), L"\u8fdc\u884c launcher");
  EXPECT_EQ(kTrayRecordSize, sizeof(void*) == 8 ? 968u : 952u);

  HMENU menu = tray_->menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 2);
  EXPECT_EQ(GetMenuItemID(menu, 0), 40003u);
  EXPECT_EQ(GetMenuItemID(menu, 1), 40004u);
  EXPECT_EQ(MenuText(menu, 0), L"\u663e\u793a\u4e3b\u7a97\u53e3(&M)");
  EXPECT_EQ(MenuText(menu, 1), L"\u9000\u51fa(&X)");
  EXPECT_EQ(GetMenuDefaultItem(menu, TRUE, 0), 0u);

  // A title longer than the tip keeps its first 127 characters.
  TrayIcon::Options options;
  options.title = std::string(200, 'x');
  auto long_tip = TrayIcon::Create(std::move(options));
  ASSERT_NE(long_tip, nullptr);
  EXPECT_EQ(std::wstring(long_tip->record().szTip), std::wstring(127, L'x'));
}

TEST_F(TrayIconTest, EachHideAddsOneIconAndEachShowRemovesIt) {
  EXPECT_FALSE(tray_->shown());
  ShowWindow(window_.hwnd(), SW_SHOWNORMAL);  // already shown: nothing to remove
  EXPECT_FALSE(tray_->shown());
  for (int round = 0; round < 3; ++round) {
    ShowWindow(window_.hwnd(), SW_HIDE);
    ASSERT_TRUE(tray_->shown()) << round;
    EXPECT_EQ(tray_->record().cbSize, kTrayRecordSize);
    EXPECT_TRUE(IconExists(tray_->record())) << round;
    tray_->Show();  // a second add would fail; the record says it is there
    ShowWindow(window_.hwnd(), SW_SHOWNORMAL);
    EXPECT_FALSE(tray_->shown()) << round;
    EXPECT_FALSE(IconExists(tray_->record())) << round;
  }
  ShowWindow(window_.hwnd(), SW_HIDE);
  ASSERT_TRUE(tray_->shown());
  NOTIFYICONDATAW record = tray_->record();
  DestroyWindow(window_.hwnd());  // WM_DESTROY takes the icon away
  EXPECT_FALSE(tray_->shown());
  EXPECT_FALSE(IconExists(record));
}

TEST_F(TrayIconTest, TheCallbackAndTheMenuCommandsReachTheOwner) {
  HWND window = window_.hwnd();
  SendMessageW(window, kTrayCallbackMessage, 0, WM_LBUTTONDBLCLK);
  SendMessageW(window, kTrayCallbackMessage, 0, WM_MOUSEMOVE);  // nothing
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(kTrayCommandExit, 0), 0);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(kTrayCommandShow, 0), 0);
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(kTrayCommandShow, 1), 0);  // an accelerator, not the menu
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(40005, 0), 0);
  EXPECT_EQ(commands_, (std::vector<int>{kTrayCommandShow, kTrayCommandExit, kTrayCommandShow}));
}

TEST_F(TrayIconTest, TheMainWindowsCommandsShowItOrAskItToClose) {
  HWND window = window_.hwnd();
  ShowWindow(window, SW_HIDE);
  auto commands = TrayCommandsFor(window);
  commands(kTrayCommandShow);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_FALSE(tray_->shown());
  commands(kTrayCommandExit);
  MSG message{};
  EXPECT_TRUE(PumpUntil(
      [&] { return PeekMessageW(&message, window, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_REMOVE) != 0; }));
  EXPECT_EQ(message.wParam, static_cast<WPARAM>(SC_CLOSE));
}

// A click on the icon opens the menu at the cursor; choosing its first item shows the window.
TEST_F(TrayIconTest, AClickOpensTheMenuWhoseFirstItemShowsTheWindow) {
  ShowWindow(window_.hwnd(), SW_HIDE);
  ASSERT_TRUE(tray_->shown());
  RECT screen{};
  GetWindowRect(GetDesktopWindow(), &screen);
  SetCursorPos(screen.right - 12, screen.bottom - 10);  // on the icon, at the taskbar's end
  std::string shot;
  bool menu_seen = false;
  // The menu's own loop runs while it is open: a timer of this thread looks at it, takes the
  // screenshot and picks the first item.
  static TrayIconTest* self = nullptr;
  static std::string* shot_out = nullptr;
  static bool* seen_out = nullptr;
  self = this;
  shot_out = &shot;
  seen_out = &menu_seen;
  UINT_PTR timer = SetTimer(nullptr, 0, 100, [](HWND, UINT, UINT_PTR id, DWORD) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (menu == nullptr || !IsWindowVisible(menu)) return;
    KillTimer(nullptr, id);
    *seen_out = true;
    *shot_out = testing::Screenshot("tray-menu");
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    (void)self;
  });
  ASSERT_NE(timer, 0u);
  SendMessageW(window_.hwnd(), kTrayCallbackMessage, 0, WM_RBUTTONDOWN);
  KillTimer(nullptr, timer);
  EXPECT_TRUE(menu_seen);
  EXPECT_TRUE(PumpUntil([&] { return !commands_.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(commands_, std::vector<int>{kTrayCommandShow});
  EXPECT_FALSE(shot.empty());
  tray_->PopupMenu(WM_MOUSEMOVE);  // not a click: no menu, returns at once
}

}  // namespace
}  // namespace brimvale::ui
