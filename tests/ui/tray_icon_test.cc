// The tray item against a StatusNotifier watcher of the test's own on its own session bus:
// it registers when the window hides, shows and hides with the window exactly once per change,
// carries the title and icon, and its menu's two items reach the owner.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "ui/gtk/shell/tray_icon.h"
#include "resources/resources.h"
#include "support/temp_dir.h"
#include "ui/gtk/main_window.h"
#include "ui/gtk/shared.h"
#include "ui/tray_private_bus.h"

namespace brimvale::ui {
namespace {

using brimvale::testing::CallPumping;
using brimvale::testing::PrivateSessionBus;
using brimvale::testing::Pump;
using brimvale::testing::PumpUntil;
using brimvale::testing::TempDir;

constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The smallest watcher a tray host would run: it records who registers which item.
class Watcher {
 public:
  explicit Watcher(GDBusConnection* bus) : bus_(bus) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            w->items.push_back({sender, service});
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer self) -> GVariant* {
          auto* w = static_cast<Watcher*>(self);
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
          }
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
          for (const auto& item : w->items) {
            g_variant_builder_add(&list, "s", (item.sender + item.path).c_str());
          }
          return g_variant_builder_end(&list);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    owned_ = result == 1;  // primary owner
  }
  ~Watcher() { g_dbus_connection_unregister_object(bus_, registration_); }

  struct Item {
    std::string sender;
    std::string path;
  };
  std::vector<Item> items;
  bool owned_ = false;

 private:
  GDBusConnection* bus_;
  guint registration_ = 0;
};

class TrayIconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateSessionBus();  // before GTK or GIO reach for the session bus
    ASSERT_TRUE(bus_->ok());
    // The process's shared connection, which the item uses too, made now while nothing else
    // runs, so the item finds it ready.
    session_ = bus_->Shared();
    ASSERT_TRUE(session_) << "cannot connect to " << bus_->address();
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  // Lives to the end of the process: the process's shared connection points at it.
  static PrivateSessionBus* bus_;
  static GDBusConnection* session_;

  void SetUp() override {
    host_bus_ = bus_->Connect();
    ASSERT_TRUE(host_bus_);
    watcher_ = std::make_unique<Watcher>(host_bus_);
    ASSERT_TRUE(watcher_->owned_);
  }
  void TearDown() override {
    watcher_.reset();
    g_dbus_connection_close_sync(host_bus_, nullptr, nullptr);
    g_object_unref(host_bus_);
  }

  // One property of the registered item, asked the way a tray host asks it.
  GVariant* ItemProperty(const char* name) {
    const auto& item = watcher_->items.at(0);
    GVariant* reply = CallPumping(host_bus_, item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string ItemString(const char* name) {
    GVariant* v = ItemProperty(name);
    if (!v) return "(none)";
    std::string s =
        g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(v, nullptr)
            : "(not a string)";
    g_variant_unref(v);
    return s;
  }

  GDBusConnection* host_bus_ = nullptr;
  std::unique_ptr<Watcher> watcher_;
};

PrivateSessionBus* TrayIconTest::bus_ = nullptr;
GDBusConnection* TrayIconTest::session_ = nullptr;

// Every NewStatus signal of the item, as the host hears it.
class StatusLog {
 public:
  explicit StatusLog(GDBusConnection* bus) : bus_(bus) {
    id_ = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.kde.StatusNotifierItem", "NewStatus", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
           gpointer self) {
          const char* status = nullptr;
          g_variant_get(parameters, "(&s)", &status);
          static_cast<StatusLog*>(self)->statuses.push_back(status);
        },
        this, nullptr);
  }
  ~StatusLog() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
  std::vector<std::string> statuses;

 private:
  GDBusConnection* bus_;
  guint id_ = 0;
};

TEST_F(TrayIconTest, ShownWhileTheWindowIsHiddenWithTitleIconAndMenu) {
  std::vector<int> commands;
  TrayIcon::Options options;
  options.icon = "/usr/share/brimvale-test/icon_48.png";
  options.title = "《Brimvale》游戏启动器";
  options.on_command = [&](int command) { commands.push_back(command); };
  auto tray = TrayIcon::Create(options);
  ASSERT_TRUE(tray);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  tray->TrackWindow(window);
  gtk_widget_show(window);  // shown at start: nothing in the tray
  Pump(300);
  EXPECT_FALSE(tray->shown());
  EXPECT_TRUE(watcher_->items.empty());
  EXPECT_TRUE(tray->Remove());  // nothing shown is not a failure

  gtk_widget_hide(window);
  ASSERT_TRUE(PumpUntil([&] { return !watcher_->items.empty(); })) << "the item never registered";
  EXPECT_TRUE(tray->shown());
  EXPECT_EQ(ItemString("Status"), "Active");
  EXPECT_EQ(ItemString("Title"), options.title);
  EXPECT_EQ(ItemString("IconName"), "icon_48");
  EXPECT_EQ(ItemString("IconThemePath"), "/usr/share/brimvale-test");

  // The menu, through the menu interface a host uses: find both items by their texts and
  // click each.
  std::string menu_path = ItemString("Menu");
  const std::string& sender = watcher_->items[0].sender;
  GVariant* layout = CallPumping(host_bus_, sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout);
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    int id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) items.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, kTrayMenuShowText);
  EXPECT_EQ(items[1].second, kTrayMenuExitText);
  for (const auto& [id, label] : items) {
    GVariant* done = CallPumping(host_bus_, sender, menu_path, "com.canonical.dbusmenu", "Event",
                                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(done) << label;
    g_variant_unref(done);
  }
  ASSERT_TRUE(PumpUntil([&] { return commands.size() == 2; }));
  EXPECT_EQ(commands, (std::vector<int>{kTrayCommandShow, kTrayCommandExit}));

  gtk_widget_show(window);
  EXPECT_FALSE(tray->shown());
  ASSERT_TRUE(PumpUntil([&] { return ItemString("Status") == "Passive"; }));
  tray.reset();
  gtk_widget_destroy(window);
}

TEST_F(TrayIconTest, EachHideAndShowAddsAndRemovesTheItemOnce) {
  // The launcher's own pictures as a theme the host finds the item's icon in.
  TempDir theme;
  ASSERT_TRUE(InstallTrayIconTheme(theme.dir() + "icons"));
  for (const char* file : {"icons/brimvale-launcher.png", "icons/hicolor/16x16/apps/brimvale-launcher.png",
                           "icons/hicolor/256x256/apps/brimvale-launcher.png"}) {
    std::string png = theme.Read(file);
    EXPECT_EQ(png.substr(0, 4), "\x89PNG") << file;
  }
  TrayIcon::Options options;
  options.icon = kTrayIconName;
  options.icon_theme_path = theme.dir() + "icons";
  options.title = "t";
  auto tray = TrayIcon::Create(options);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  tray->TrackWindow(window);
  gtk_widget_show(window);
  StatusLog log(host_bus_);
  gtk_widget_hide(window);
  ASSERT_TRUE(PumpUntil([&] { return !watcher_->items.empty(); }));
  gtk_widget_show(window);
  for (int i = 0; i < 3; ++i) {
    gtk_widget_hide(window);
    gtk_widget_hide(window);  // hiding a hidden window changes nothing
    Pump(50);
    gtk_widget_show(window);
    gtk_widget_show(window);
    Pump(50);
  }
  tray->Show();
  tray->Show();
  ASSERT_TRUE(PumpUntil([&] { return log.statuses.size() >= 8; })) << ::testing::PrintToString(log.statuses);
  Pump(300);
  // The first show registers the item as active; each change after it is one signal.
  EXPECT_EQ(log.statuses, (std::vector<std::string>{"Passive", "Active", "Passive", "Active", "Passive",
                                                    "Active", "Passive", "Active"}));
  EXPECT_EQ(watcher_->items.size(), 1u);  // one item for the whole run, registered once
  EXPECT_EQ(ItemString("IconName"), kTrayIconName);
  EXPECT_EQ(ItemString("IconThemePath"), options.icon_theme_path);

  // The window going away takes the item with it.
  gtk_widget_destroy(window);
  EXPECT_FALSE(tray->shown());
  ASSERT_TRUE(PumpUntil([&] { return log.statuses.size() == 9; }));
  EXPECT_EQ(log.statuses.back(), "Passive");
}

// The menu's commands on the real main window: show brings it back; exit closes it through its
// close rule, so it stays while the content window is disabled (a dialog is open).
TEST_F(TrayIconTest, MenuCommandsShowAndCloseTheMainWindow) {
  SkinImageRegistry::Create(LauncherResources(), kPicturePrefix);
  ASSERT_TRUE(CreateSharedFonts());
  bool destroyed = false;
  MainWindow::Options window_options;
  window_options.title = "launcher";
  window_options.version = [] { return FileVersionFields{}; };
  window_options.on_destroy = [&] { destroyed = true; };
  auto main = MainWindow::Create(std::move(window_options));
  ASSERT_TRUE(main);
  auto commands = TrayCommandsFor(main.get());

  main->Hide();
  commands(kTrayCommandShow);
  EXPECT_TRUE(gtk_widget_get_visible(main->window()));

  main->controller()->Enable(false);
  commands(kTrayCommandExit);
  Pump(200);
  EXPECT_FALSE(destroyed);
  main->controller()->Enable(true);
  commands(kTrayCommandExit);
  EXPECT_TRUE(PumpUntil([&] { return destroyed; }));
  main.reset();
  SkinImageRegistry::Destroy();
}

}  // namespace
}  // namespace brimvale::ui
