#include "ui/win32/shell/tray_icon.h"

#include <commctrl.h>

#include <cwchar>

#include "ui/win32/wide.h"

namespace brimvale::ui {
namespace {

constexpr UINT_PTR kSubclassId = 0x7472;  // one subclass of ours per window

HMODULE Executable() { return GetModuleHandleW(nullptr); }

}  // namespace

TrayIcon::TrayIcon(Options options) : options_(std::move(options)) {}

std::unique_ptr<TrayIcon> TrayIcon::Create(Options options) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(options)));
  tray->menu_ = LoadMenuW(Executable(), MAKEINTRESOURCEW(kTrayMenuResource));
  if (tray->menu_ == nullptr) return nullptr;
  tray->popup_ = GetSubMenu(tray->menu_, 0);
  if (tray->popup_ == nullptr) return nullptr;
  MENUITEMINFOW item{};
  item.cbSize = sizeof item;
  item.fMask = MIIM_STATE;
  item.fState = MFS_DEFAULT;
  SetMenuItemInfoW(tray->popup_, 0, TRUE, &item);

  NOTIFYICONDATAW& record = tray->record_;
  record.cbSize = 0;  // the record's shown flag
  record.uID = GetCurrentProcessId();
  record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  record.uCallbackMessage = kTrayCallbackMessage;
  record.hIcon = tray->options_.icon;
  if (record.hIcon == nullptr) {
    record.hIcon = static_cast<HICON>(LoadImageW(Executable(), MAKEINTRESOURCEW(kTrayIconResource),
                                                 IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  }
  if (record.hIcon == nullptr) record.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  std::wstring tip = Wide(tray->options_.title);
  wcsncpy(record.szTip, tip.c_str(), std::size(record.szTip) - 1);
  return tray;
}

TrayIcon::~TrayIcon() {
  Remove();
  Untrack();
  if (menu_) DestroyMenu(menu_);
}

void TrayIcon::Show() {
  if (record_.cbSize != 0 || record_.hWnd == nullptr) return;
  record_.cbSize = kTrayRecordSize;
  if (!Shell_NotifyIconW(NIM_ADD, &record_)) record_.cbSize = 0;
}

bool TrayIcon::Remove() {
  if (record_.cbSize == 0) return true;
  if (!Shell_NotifyIconW(NIM_DELETE, &record_)) return false;
  record_.cbSize = 0;
  return true;
}

void TrayIcon::TrackWindow(HWND window) {
  Untrack();
  record_.hWnd = window;
  if (window && SetWindowSubclass(window, Subclass, kSubclassId, reinterpret_cast<DWORD_PTR>(this))) {
    tracked_ = window;
  }
}

void TrayIcon::Untrack() {
  if (tracked_) RemoveWindowSubclass(tracked_, Subclass, kSubclassId);
  tracked_ = nullptr;
}

bool TrayIcon::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SHOWWINDOW:
      if (wparam) {
        Remove();
      } else {
        Show();
      }
      return false;  // the window sees its own showing too
    case kTrayCallbackMessage:
      if (LOWORD(lparam) == WM_LBUTTONDBLCLK) {
        Command(kTrayCommandShow);
      } else {
        PopupMenu(LOWORD(lparam));
      }
      return true;
    case WM_COMMAND:
      if (HIWORD(wparam) != 0 || (LOWORD(wparam) != kTrayCommandShow && LOWORD(wparam) != kTrayCommandExit)) {
        return false;
      }
      Command(LOWORD(wparam));
      return true;
    case WM_DESTROY: Remove(); return false;
    default: return false;
  }
}

void TrayIcon::PopupMenu(UINT mouse_message) {
  if (mouse_message != WM_LBUTTONDOWN && mouse_message != WM_RBUTTONDOWN) return;
  POINT cursor{};
  GetCursorPos(&cursor);
  // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
  SetForegroundWindow(record_.hWnd);
  TrackPopupMenu(popup_, TPM_RIGHTALIGN | TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, record_.hWnd, nullptr);
  PostMessageW(record_.hWnd, WM_NULL, 0, 0);
}

void TrayIcon::Command(int command) {
  if (options_.on_command) options_.on_command(command);
}

LRESULT CALLBACK TrayIcon::Subclass(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                    DWORD_PTR self) {
  auto* tray = reinterpret_cast<TrayIcon*>(self);
  if (message == WM_NCDESTROY) {
    tray->Untrack();
  } else if (tray->HandleMessage(message, wparam, lparam)) {
    return 0;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

std::function<void(int)> TrayCommandsFor(HWND main_window) {
  return [main_window](int command) {
    if (command == kTrayCommandShow) {
      ShowWindow(main_window, SW_SHOWNORMAL);
    } else if (command == kTrayCommandExit) {
      PostMessageW(main_window, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
  };
}

}  // namespace brimvale::ui
