// The launcher's icon in the notification area (Shell_NotifyIconW): shown while the main
// window is hidden, gone while it is shown, with the window's title at creation as its tooltip
// and menu 101 with two commands, show the window and exit. UI thread only.
#pragma once

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <functional>
#include <memory>
#include <string>

namespace brimvale::ui {

inline constexpr int kTrayCommandShow = 40003;
inline constexpr int kTrayCommandExit = 40004;
inline constexpr UINT kTrayCallbackMessage = WM_USER + 113;  // 1137
inline constexpr int kTrayMenuResource = 101;
inline constexpr int kTrayIconResource = 102;
// The record's size while shown: NOTIFYICONDATAW with its 128-character tip, the balloon
// fields and guidItem (952 bytes in a 32-bit program, 968 in a 64-bit one).
inline constexpr DWORD kTrayRecordSize = NOTIFYICONDATAW_V3_SIZE;

class TrayIcon {
 public:
  struct Options {
    HICON icon = nullptr;  // null: icon group 102 of the executable at the standard size
    std::string title;     // the tooltip (up to 127 characters); kept as it is at creation
    std::function<void(int command)> on_command;  // kTrayCommandShow or kTrayCommandExit
  };

  // Loads the menu (resource 101, its first popup, the first item the default) and fills the
  // record with nothing shown yet. Null when the menu resource is missing.
  static std::unique_ptr<TrayIcon> Create(Options options);
  ~TrayIcon();  // removes the icon, stops tracking
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Adds the icon unless it is shown (NIM_ADD); stays not shown when that fails or no window
  // is tracked, so the next hide tries again.
  void Show();
  // Deletes it (NIM_DELETE); true also when it was not shown, false when deleting failed.
  bool Remove();
  bool shown() const { return record_.cbSize != 0; }

  // Follows the main window (subclassing it): WM_SHOWWINDOW shows or removes the icon, the
  // icon's callback opens the menu (a click) or shows the window (a double click), the menu's
  // WM_COMMAND goes to Command, WM_DESTROY removes the icon. The window gets the callback
  // and the menu's commands.
  void TrackWindow(HWND window);
  // What the tracked window's messages do; true when the message was the icon's (its result
  // is 0). TrackWindow's subclass calls it; a window procedure may call it itself instead.
  bool HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);

  // Opens the menu at the cursor for WM_LBUTTONDOWN and WM_RBUTTONDOWN; the choice arrives
  // at the window as WM_COMMAND.
  void PopupMenu(UINT mouse_message);
  // What a chosen menu item does.
  void Command(int command);

  HMENU menu() const { return popup_; }
  const std::string& title() const { return options_.title; }
  const NOTIFYICONDATAW& record() const { return record_; }

 private:
  explicit TrayIcon(Options options);
  static LRESULT CALLBACK Subclass(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                   DWORD_PTR self);
  void Untrack();

  Options options_;
  HMENU menu_ = nullptr;   // resource 101
  HMENU popup_ = nullptr;  // its first popup
  NOTIFYICONDATAW record_{};
  HWND tracked_ = nullptr;
};

// The main window's handling of the menu's commands: show brings the window back
// (SW_SHOWNORMAL), exit asks it to close (SC_CLOSE, so the window's own close rule applies).
std::function<void(int)> TrayCommandsFor(HWND main_window);

}  // namespace brimvale::ui
