// The launcher's item in the notification area (a StatusNotifier item): shown while the main
// window is hidden, gone while it is shown, with the window's title as its tooltip and a menu
// of two commands, show the window and exit. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace brimvale::ui {

class MainWindow;

inline constexpr int kTrayCommandShow = 40003;
inline constexpr int kTrayCommandExit = 40004;
inline constexpr char kTrayIconName[] = "brimvale-launcher";
inline constexpr char kTrayMenuShowText[] = "显示主窗口(_M)";
inline constexpr char kTrayMenuExitText[] = "退出(_X)";

class TrayIcon {
 public:
  struct Options {
    std::string id = "brimvale-launcher";         // the item's id, one per process
    std::string icon;                             // an icon name, or the absolute path of a picture file
    std::string icon_theme_path;                  // where hosts look the name up besides their theme
    std::string title;                            // the tooltip; kept as it is at creation
    std::function<void(int command)> on_command;  // kTrayCommandShow or kTrayCommandExit
  };

  // Makes the record and its menu; nothing is shown yet.
  static std::unique_ptr<TrayIcon> Create(Options options);
  ~TrayIcon();  // removes the item
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Puts the item in the notification area unless it is there.
  void Show();
  // Takes it out; true also when it was not shown.
  bool Remove();
  bool shown() const { return shown_; }

  // Follows a window: the item is shown while the window is hidden and removed when it shows.
  void TrackWindow(GtkWidget* window);

  // What a chosen menu item does.
  void Command(int command);

  GtkWidget* menu() const { return menu_; }
  const std::string& title() const { return options_.title; }

 private:
  explicit TrayIcon(Options options);
  static void OnMenuItem(GtkMenuItem* item, gpointer self);
  static void OnWindowShown(GtkWidget*, gpointer self);
  static void OnWindowHidden(GtkWidget*, gpointer self);

  Options options_;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_item_ = nullptr;
  AppIndicator* indicator_ = nullptr;  // made when first shown
  GtkWidget* tracked_ = nullptr;
  bool shown_ = false;
};

// Writes the launcher's icon pictures as a small icon theme under directory
// (hicolor/<n>x<n>/apps/<name>.png, and <name>.png at 48 pixels beside it), so that the item
// can name its icon with directory as its theme path. False when a picture is missing or a
// file cannot be written.
[[nodiscard]] bool InstallTrayIconTheme(const std::string& directory,
                                        const std::string& name = kTrayIconName);

// The main window's handling of the menu's commands: show brings the window back, exit asks it
// to close (SC_CLOSE, so the window's own close rule applies).
std::function<void(int)> TrayCommandsFor(MainWindow* main_window);

}  // namespace brimvale::ui
