/*
 * Keeps an indicator with a two-item menu in step with the visibility of a window. Create builds
 * the menu only; the first Show makes the indicator, and from then on Show and Remove just switch
 * its status. TrackWindow ties both to the window's hide and show signals. A chosen menu item
 * passes through Command to the owner's callback, for which TrayCommandsFor supplies one that acts
 * on the main window.
 */
#include "ui/gtk/shell/tray_icon.h"

#include <libayatana-appindicator/app-indicator.h>

#include <vector>

#include "core/message_loop.h"
#include "resources/resources.h"
#include "ui/gtk/main_window.h"

namespace brimvale::ui {

TrayIcon::TrayIcon(Options options) : options_(std::move(options)) {}

std::unique_ptr<TrayIcon> TrayIcon::Create(Options options) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon(std::move(options)));
  tray->menu_ = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes the reference this object's own,
  // released in the destructor.
  g_object_ref_sink(tray->menu_);
  struct Entry {
    const char* text;
    int command;
  };
  for (Entry entry :
       {Entry{kTrayMenuShowText, kTrayCommandShow}, Entry{kTrayMenuExitText, kTrayCommandExit}}) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(entry.text);
    g_object_set_data(G_OBJECT(item), "brimvale-command", GINT_TO_POINTER(entry.command));
    // The handler gets the raw address, which stays the same when the unique_ptr is handed to the
    // caller.
    g_signal_connect(item, "activate", G_CALLBACK(OnMenuItem), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
    if (entry.command == kTrayCommandShow) tray->show_item_ = item;
  }
  gtk_widget_show_all(tray->menu_);
  return tray;
}

TrayIcon::~TrayIcon() {
  Remove();
  // The window may outlive this object, so its signals must no longer reach it.
  if (tracked_) g_signal_handlers_disconnect_by_data(tracked_, this);
  if (indicator_) g_object_unref(indicator_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void TrayIcon::Show() {
  if (shown_) return;
  if (!indicator_) {
    std::string icon = options_.icon;
    std::string theme_path = options_.icon_theme_path;
    // For example, /opt/app/logo.v2.png becomes theme path /opt/app and icon name logo.v2. A dot
    // at the very start of the name does not count as the start of an extension.
    if (g_path_is_absolute(icon.c_str())) {
      // Hosts look a name up in the item's theme path: split the file into both.
      g_autofree gchar* dir = g_path_get_dirname(icon.c_str());
      g_autofree gchar* base = g_path_get_basename(icon.c_str());
      theme_path = dir;
      icon = base;
      if (auto dot = icon.rfind('.'); dot != std::string::npos && dot > 0) icon.resize(dot);
    }
    indicator_ =
        app_indicator_new(options_.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return;  // not shown; the next hide tries again
    if (!theme_path.empty()) app_indicator_set_icon_theme_path(indicator_, theme_path.c_str());
    app_indicator_set_title(indicator_, options_.title.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The item's own activation (a middle click) shows the window, like the menu's first item.
    app_indicator_set_secondary_activate_target(indicator_, show_item_);
  }
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  shown_ = true;
}

bool TrayIcon::Remove() {
  if (!shown_) return true;
  // The indicator is kept, so showing it again only sets the status back.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  shown_ = false;
  return true;
}

void TrayIcon::TrackWindow(GtkWidget* window) {
  // One window is followed at a time; passing null just stops following.
  if (tracked_) g_signal_handlers_disconnect_by_data(tracked_, this);
  tracked_ = window;
  if (!window) return;
  g_signal_connect(window, "show", G_CALLBACK(OnWindowShown), this);
  g_signal_connect(window, "hide", G_CALLBACK(OnWindowHidden), this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* tray = static_cast<TrayIcon*>(self);
                     tray->Remove();
                     // Cleared so that neither the destructor nor a later TrackWindow touches a
                     // widget that is gone.
                     tray->tracked_ = nullptr;
                   }),
                   this);
}

void TrayIcon::Command(int command) {
  if (options_.on_command) options_.on_command(command);
}

void TrayIcon::OnMenuItem(GtkMenuItem* item, gpointer self) {
  int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "brimvale-command"));
  static_cast<TrayIcon*>(self)->Command(command);
}

void TrayIcon::OnWindowShown(GtkWidget*, gpointer self) { static_cast<TrayIcon*>(self)->Remove(); }

void TrayIcon::OnWindowHidden(GtkWidget*, gpointer self) { static_cast<TrayIcon*>(self)->Show(); }

// Works through the sizes in order and stops at the first failure; files written before it stay on
// disk.
bool InstallTrayIconTheme(const std::string& directory, const std::string& name) {
  static constexpr int kSizes[] = {16, 32, 48, 64, 72, 80, 96, 128, 256};
  for (int size : kSizes) {
    std::string resource = std::string(kPicturePrefix) + "icon_" + std::to_string(size) + ".png";
    g_autoptr(GBytes) bytes =
        g_resource_lookup_data(LauncherResources(), resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return false;
    std::string n = std::to_string(size);
    std::string dir = directory + "/hicolor/" + n + "x" + n + "/apps";
    std::vector<std::string> files = {dir + "/" + name + ".png"};
    if (size == 48) files.push_back(directory + "/" + name + ".png");
    gsize length = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &length));
    // An existing directory counts as success, so a repeated run overwrites the pictures. Once ok
    // is false, the remaining writes for this size are skipped.
    bool ok = g_mkdir_with_parents(dir.c_str(), 0700) == 0;
    for (const std::string& file : files) {
      ok = ok && g_file_set_contents(file.c_str(), data, static_cast<gssize>(length), nullptr);
    }
    if (!ok) return false;
  }
  return true;
}

std::function<void(int)> TrayCommandsFor(MainWindow* main_window) {
  // The function keeps the bare pointer, so main_window has to outlive it. Command ids other than
  // these two do nothing.
  return [main_window](int command) {
    if (command == kTrayCommandShow) {
      main_window->ShowNormal();
    } else if (command == kTrayCommandExit) {
      PostMessage(main_window->id(), kWmSysCommand, kScClose, 0);
    }
  };
}

}  // namespace brimvale::ui
