// The taskbar progress as a dock sees it: the LauncherEntry signals on the test's own bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/gtk/shell/taskbar.h"
#include "ui/tray_private_bus.h"

namespace brimvale::ui {
namespace {

using brimvale::testing::PrivateSessionBus;
using brimvale::testing::PumpUntil;

struct Update {
  std::string app;
  double progress = -1;
  bool visible = false;
  bool operator==(const Update&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Update& u) {
  return out << u.app << " " << u.progress << " " << (u.visible ? "visible" : "hidden");
}

// Listens like a dock: every Update signal of the interface, from anyone.
class Dock {
 public:
  explicit Dock(GDBusConnection* bus) : bus_(bus) {
    id_ = g_dbus_connection_signal_subscribe(
        bus, nullptr, kLauncherEntryInterface, "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
           gpointer self) {
          Update u;
          const char* app = nullptr;
          GVariant* properties = nullptr;
          g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
          u.app = app;
          g_variant_lookup(properties, "progress", "d", &u.progress);
          gboolean visible = FALSE;
          g_variant_lookup(properties, "progress-visible", "b", &visible);
          u.visible = visible;
          g_variant_unref(properties);
          static_cast<Dock*>(self)->updates.push_back(u);
        },
        this, nullptr);
  }
  ~Dock() { g_dbus_connection_signal_unsubscribe(bus_, id_); }

  std::vector<Update> updates;

 private:
  GDBusConnection* bus_;
  guint id_ = 0;
};

TEST(TaskbarTest, SignalsFollowTheProgressReports) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  GDBusConnection* dock_bus = bus.Connect();
  ASSERT_TRUE(dock_bus);
  GDBusConnection* shared = bus.Shared();  // the one the taskbar object will use
  ASSERT_TRUE(shared);
  {
    Dock dock(dock_bus);
    // Makes sure the subscription is in place before anything is sent.
    GVariant* ping = g_dbus_connection_call_sync(dock_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_TRUE(ping);
    g_variant_unref(ping);

    auto taskbar = TaskbarListVel::Create();
    ASSERT_TRUE(taskbar);
    struct Case {
      int percent;
      double progress;
      bool visible;
    };
    const Case cases[] = {
        {37, 0.37, true},                    // a figure shows the bar
        {0, 0.0, false},                     // 0 % clears it rather than showing an empty bar
        {-1, 0.0, false},                    // busy without a figure: docks have no such bar
        {100, 1.0, true}, {250, 1.0, true},  // never past full
    };
    std::vector<Update> expected = {{kLauncherEntryId, 0.0, true}};  // normal, empty at first
    for (const Case& c : cases) {
      taskbar->ReportProgress(c.percent);
      expected.push_back({kLauncherEntryId, c.progress, c.visible});
    }
    EXPECT_EQ(taskbar->state(), TaskbarState::kNormal);
    taskbar.reset();  // the launcher's end clears the button
    expected.push_back({kLauncherEntryId, 0.0, false});

    ASSERT_TRUE(PumpUntil([&] { return dock.updates.size() >= expected.size(); }));
    brimvale::testing::Pump(100);
    EXPECT_EQ(dock.updates, expected);
  }
  g_object_unref(dock_bus);
  g_object_unref(shared);
}

TEST(TaskbarDeathTest, NoSessionBusMeansNoTaskbar) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brimvale-bus", 1);
        std::exit(TaskbarListVel::Create() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimvale::ui
