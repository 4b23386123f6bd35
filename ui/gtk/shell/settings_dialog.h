// The game settings dialog: the screen size from the display's modes and the full-screen
// switch, read from and written to the game's GameClient.config. Modal over its owner; every
// opening lists the modes and reads the file again. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "core/strings.h"
#include "launch/client_settings.h"
#include "launch/display_modes.h"

namespace brimvale::ui {

// Control ids, also the dialog's results.
inline constexpr int kSettingsOk = 1;
inline constexpr int kSettingsCancel = 2;
inline constexpr int kSettingsDefaults = 3;
inline constexpr int kSettingsModeList = 1001;
inline constexpr int kSettingsFullScreen = 1002;

inline constexpr char kSettingsCaption[] = "游戏设置";
inline constexpr char kSettingsModeLabel[] = "画面分辨率(_R)";
inline constexpr char kSettingsFullScreenText[] = "全屏模式(_F)";
inline constexpr char kSettingsOkText[] = "确定(_O)";
inline constexpr char kSettingsDefaultsText[] = "默认值(_D)";
inline constexpr char kSettingsCancelText[] = "取消(_C)";

class SettingsDialog {
 public:
  struct Options {
    // The offered modes; null: EnumerateDisplayModes.
    std::function<DisplayModeSet()> modes;
    // Shows an error text over the dialog and returns when it is dismissed; null: a modal
    // error box.
    std::function<void(GtkWindow* parent, const std::string& text)> message_box;
  };

  // settings_path: the game directory followed by "GameClient.config".
  SettingsDialog(GtkWindow* owner, std::string settings_path, Options options = {});
  ~SettingsDialog();
  SettingsDialog(const SettingsDialog&) = delete;
  SettingsDialog& operator=(const SettingsDialog&) = delete;

  // Builds and shows the dialog and waits for its end: kSettingsOk (the file was written) or
  // kSettingsCancel (nothing written). The caller disables its main window around it.
  int Run();

  // The steps Run is made of, for a caller that drives the dialog itself.
  void Open();  // builds the controls, lists the modes, reads the file, shows the window
  void ApplyToControls(const GameClientSettings& settings);
  void UpdateOkButton();
  void Command(int id);  // a button: kSettingsOk, kSettingsCancel or kSettingsDefaults
  bool ended() const { return result_ != 0; }
  int result() const { return result_; }

  GtkWidget* window() const { return window_; }
  GtkWidget* mode_list() const { return combo_; }
  GtkWidget* full_screen() const { return check_; }
  GtkWidget* ok_button() const { return ok_; }
  GtkWidget* defaults_button() const { return defaults_; }
  GtkWidget* cancel_button() const { return cancel_; }
  // The listed modes in list order.
  const std::vector<DisplayMode>& listed() const { return listed_; }
  // The selected list position; -1 when nothing is selected.
  int selection() const;

 private:
  void OnOk();
  void End(int result);
  void ShowMessage(TextId text_id);
  static void OnButton(GtkButton* button, gpointer self);
  static void OnChanged(GtkComboBox*, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);

  GtkWindow* owner_;
  std::string path_;
  Options options_;
  std::vector<DisplayMode> listed_;
  GtkWidget* window_ = nullptr;
  GtkListStore* store_ = nullptr;
  GtkWidget* combo_ = nullptr;
  GtkWidget* check_ = nullptr;
  GtkWidget* ok_ = nullptr;
  GtkWidget* defaults_ = nullptr;
  GtkWidget* cancel_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int result_ = 0;
};

class ControllerWindow;

// The Setting command: runs the dialog modally over the controller window's main window with
// the controller window disabled meanwhile (its close button too, so the main window refuses to
// close), and enables it again afterwards. Returns the dialog's result.
[[nodiscard]] int RunSettingsDialog(ControllerWindow* owner, const std::string& settings_path,
                                    SettingsDialog::Options options = {});

// Shows text in a modal error box over parent (the launcher's error caption) and waits for it.
void ShowErrorMessage(GtkWindow* parent, const std::string& text);

}  // namespace brimvale::ui
