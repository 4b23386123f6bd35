// The game settings dialog (dialog resource 102): the screen size from the display's modes and
// the full-screen switch, read from and written to the game's GameClient.config. Modal over its
// owner; every opening lists the modes and reads the file again. UI thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "launch/client_settings.h"
#include "launch/display_modes.h"

namespace brimvale::ui {

inline constexpr int kSettingsDialogResource = 102;
// Control ids, also the dialog's results.
inline constexpr int kSettingsOk = IDOK;
inline constexpr int kSettingsCancel = IDCANCEL;
inline constexpr int kSettingsDefaults = 3;
inline constexpr int kSettingsModeList = 1001;
inline constexpr int kSettingsFullScreen = 1002;

inline constexpr char kSettingsCaption[] = "游戏设置";

class SettingsDialog {
 public:
  struct Options {
    // The offered modes; null: EnumerateDisplayModes.
    std::function<DisplayModeSet()> modes;
    // Shows an error text over the dialog and returns when it is dismissed; null:
    // ShowErrorMessage.
    std::function<void(HWND parent, const std::string& text)> message_box;
  };

  // settings_path: the game directory followed by "GameClient.config".
  SettingsDialog(HWND owner, std::string settings_path, Options options = {});
  ~SettingsDialog();  // destroys a window that Open made
  SettingsDialog(const SettingsDialog&) = delete;
  SettingsDialog& operator=(const SettingsDialog&) = delete;

  // Runs the dialog modally (DialogBoxParamW, so the owner is disabled meanwhile) and returns
  // kSettingsOk (the file was written) or kSettingsCancel (nothing written); 0 when the
  // dialog cannot be made.
  int Run();

  // The steps Run is made of, for a caller that drives the dialog itself: Open makes the
  // dialog modeless (the caller's loop passes its messages through IsDialogMessageW), lists the
  // modes, reads the file and shows it; false when it cannot be made.
  bool Open();
  void ApplyToControls(const GameClientSettings& settings);
  void UpdateOkButton();
  void Command(int id);  // a button: kSettingsOk, kSettingsCancel or kSettingsDefaults
  bool ended() const { return result_ != 0; }
  int result() const { return result_; }

  HWND window() const { return window_; }
  HWND mode_list() const { return Item(kSettingsModeList); }
  HWND full_screen() const { return Item(kSettingsFullScreen); }
  HWND ok_button() const { return Item(kSettingsOk); }
  HWND defaults_button() const { return Item(kSettingsDefaults); }
  HWND cancel_button() const { return Item(kSettingsCancel); }
  // The listed modes in list order.
  const std::vector<DisplayMode>& listed() const { return listed_; }
  // The selected list position; -1 when nothing is selected.
  int selection() const;

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void Initialize(HWND window);
  void OnOk();
  void End(int result);
  void ShowMessage(TextId text_id);
  HWND Item(int id) const { return window_ ? GetDlgItem(window_, id) : nullptr; }

  HWND owner_;
  std::string path_;
  Options options_;
  std::vector<DisplayMode> listed_;
  HWND window_ = nullptr;
  bool modal_ = false;
  int result_ = 0;
};

// The Setting command: runs the dialog modally over owner (disabled meanwhile) and returns its
// result.
int RunSettingsDialog(HWND owner, const std::string& settings_path, SettingsDialog::Options options = {});

// Shows text in a modal error box over parent (the system's caption, the error icon) and waits
// for it.
void ShowErrorMessage(HWND parent, const std::string& text);

}  // namespace brimvale::ui
