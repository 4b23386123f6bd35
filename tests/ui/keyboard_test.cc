// The launcher's own buttons from the keyboard, with real key events under the test display:
// Tab and Shift+Tab in layout order, Space and Enter clicking as the pointer does, the focus
// ring on every face (screenshots in build/artifacts/focus-*.png), and what the accessibility
// tree says about each control.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "resources/resources.h"
#include "support/build_paths.h"
#include "support/main_loop.h"
#include "ui/gtk/main_window.h"
#include "ui/gtk/shell/browser_host.h"
#include "ui/gtk/shared.h"
#include "ui/own_display.h"
#include "ui/tray_private_bus.h"

// Last: X11 defines names (None, Status) the headers above use.
#include <gdk/gdkx.h>

namespace brimvale::ui {
namespace {

using testing::Pump;
using testing::PumpUntil;
using enum FocusControl;

// Runs a shell command while the main loop keeps running; its standard output.
std::optional<std::string> RunPumping(const std::string& command) {
  std::atomic<bool> done{false};
  std::string out;
  int status = -1;
  std::thread runner([&] {
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      status = pclose(pipe);
    }
    done = true;
  });
  PumpUntil([&] { return done.load(); }, 120000);
  runner.join();
  if (status != 0) return std::nullopt;
  return out;
}

// The session's accessibility bus (the launcher of its own daemon and the registry), under
// the test's display and on its private session bus; ends with the test process.
class AccessibilityBus {
  static void DieWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

 public:
  explicit AccessibilityBus(const testing::PrivateSessionBus& session) {
    const char* argv[] = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately", nullptr};
    if (!g_spawn_async(
            nullptr, const_cast<char**>(argv), nullptr,
            GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            DieWithParent, nullptr, &pid_, nullptr)) {
      return;
    }
    GDBusConnection* bus = session.Connect();
    if (bus == nullptr) return;
    ok_ = PumpUntil(
        [&] {
          GVariant* reply = g_dbus_connection_call_sync(
              bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
              g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
              nullptr, nullptr);
          gboolean owned = FALSE;
          if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
          }
          return owned == TRUE;
        },
        20000);
    g_object_unref(bus);
  }
  ~AccessibilityBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  GPid pid_ = 0;
  bool ok_ = false;
};

// Root coordinates and size of a widget with a window of its own (every button has one).
GdkRectangle ScreenRect(GtkWidget* widget) {
  GdkRectangle r{0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
  gdk_window_get_origin(gtk_widget_get_window(widget), &r.x, &r.y);
  return r;
}

struct Rgb8 {
  int r, g, b;
};
Rgb8 PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}
int Alpha(cairo_surface_t* s, int x, int y) {
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return static_cast<int>(p >> 24);
}
int Distance(Rgb8 a, Rgb8 b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

class KeyboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new testing::OwnDisplay();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    session_ = new testing::PrivateSessionBus();
    ASSERT_TRUE(session_->ok()) << "no session bus";
    // Up before GTK starts: its bridge looks for the bus once, at start.
    accessibility_ = new AccessibilityBus(*session_);
    ASSERT_TRUE(accessibility_->ok()) << "no accessibility bus";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  // The display and the buses outlive GTK's connections to them: they end with the process.
  static testing::OwnDisplay* display_;
  static testing::PrivateSessionBus* session_;
  static AccessibilityBus* accessibility_;

  void SetUp() override {
    SkinImageRegistry::Create(LauncherResources(), kPicturePrefix);
    ASSERT_TRUE(CreateSharedFonts());
    MainWindow::Options options;
    options.title = "Brimvale";
    options.version = [] { return FileVersionFields{1, 0, 0, 1}; };
    main_ = MainWindow::Create(std::move(options));
    ASSERT_NE(main_, nullptr);
    controller()->SetCommandObserver([this](int id) { commands_.push_back(id); });
    main_->ShowNormal();
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(main_->window()); }));
    // Keys go where X has its input focus; no window manager hands it over here.
    unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(main_->window()));
    ASSERT_TRUE(RunPumping("xdotool windowfocus --sync " + std::to_string(xid)));
    ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(main_->window())); }));
    PointerAway();
  }

  void TearDown() override {
    main_.reset();
    Pump(50);
    SkinImageRegistry::Destroy();
  }

  ControllerWindow* controller() { return main_->controller(); }
  ImageButton* Button(FocusControl control) {
    switch (control) {
      case kClose: return controller()->close_button();
      case kOk: return controller()->ok_button();
      case kSetting: return controller()->setting_button();
      case kCancel: return controller()->cancel_button();
      case kBrowser: break;
    }
    return nullptr;
  }

  static bool Xdotool(const std::string& arguments) { return RunPumping("xdotool " + arguments).has_value(); }
  // On the main window's frame, over no control.
  void PointerAway() {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(main_->window()), &x, &y);
    ASSERT_TRUE(Xdotool("mousemove " + std::to_string(x + 130) + " " + std::to_string(y + 300)));
  }

  // Presses key once for each control in expected, and waits for the focus to reach it.
  void ExpectWalk(const std::string& key, const std::vector<FocusControl>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(Xdotool("key " + key));
      ASSERT_TRUE(PumpUntil([&] { return controller()->FocusedControl() == expected[i]; }, 5000))
          << key << " number " << i + 1 << " should reach control " << static_cast<int>(expected[i])
          << ", the focus is on "
          << (controller()->FocusedControl() ? static_cast<int>(*controller()->FocusedControl()) : -1);
    }
  }

  bool CommandsAre(const std::vector<int>& expected) {
    return PumpUntil([&] { return commands_ == expected; }, 5000);
  }

  std::unique_ptr<MainWindow> main_;
  std::vector<int> commands_;
};

testing::OwnDisplay* KeyboardTest::display_ = nullptr;
testing::PrivateSessionBus* KeyboardTest::session_ = nullptr;
AccessibilityBus* KeyboardTest::accessibility_ = nullptr;

TEST_F(KeyboardTest, TabVisitsTheButtonsInLayoutOrder) {
  ControllerWindow* c = controller();
  EXPECT_EQ(c->FocusedControl(), std::nullopt) << "no button has the focus before the first Tab";
  // OK starts disabled: Tab passes it by.
  ExpectWalk("Tab", {kClose, kSetting, kCancel, kClose});
  c->ok_button()->SetEnabled(true);
  ExpectWalk("Tab", {kOk, kSetting, kCancel, kClose});
  ExpectWalk("shift+Tab", {kCancel, kSetting, kOk, kClose, kCancel});
  // The login layout has the close and the Setting button only.
  c->ShowLoginLayout();
  ExpectWalk("Tab", {kClose, kSetting, kClose});
  ExpectWalk("shift+Tab", {kSetting, kClose, kSetting});
  // Back in the notice layout, Tab goes on from the Setting button, which kept the focus.
  c->ShowNoticeLayout();
  ExpectWalk("Tab", {kCancel, kClose, kOk});
}

TEST_F(KeyboardTest, SpaceAndEnterClickAsThePointerDoes) {
  ControllerWindow* c = controller();
  c->ok_button()->SetEnabled(true);
  struct {
    FocusControl control;
    int command;
  } buttons[] = {
      {kClose, kCommandClose}, {kOk, kCommandOk}, {kSetting, kCommandSetting}, {kCancel, kCommandCancel}};
  for (const auto& b : buttons) {
    ExpectWalk("Tab", {b.control});
    commands_.clear();
    ASSERT_TRUE(Xdotool("key Return"));
    EXPECT_TRUE(CommandsAre({b.command})) << "Enter on " << b.command;
    ASSERT_TRUE(Xdotool("key space"));
    EXPECT_TRUE(CommandsAre({b.command, b.command})) << "Space on " << b.command;
    ASSERT_TRUE(Xdotool("key KP_Enter"));
    EXPECT_TRUE(CommandsAre({b.command, b.command, b.command})) << "keypad Enter on " << b.command;
  }

  // A held key shows the pressed face and clicks once, when it comes up (Cancel has the focus).
  commands_.clear();
  ASSERT_TRUE(Xdotool("keydown space"));
  EXPECT_TRUE(PumpUntil([&] { return c->cancel_button()->input().pressed(); }, 5000));
  EXPECT_TRUE(commands_.empty());
  ASSERT_TRUE(Xdotool("keyup space"));
  EXPECT_TRUE(CommandsAre({kCommandCancel}));

  // With Ctrl, Enter is nobody's click; the plain Enter after it is (keys arrive in order).
  commands_.clear();
  ASSERT_TRUE(Xdotool("key ctrl+Return key Return"));
  EXPECT_TRUE(CommandsAre({kCommandCancel}));

  // A button disabled while it has the focus takes no key, and Tab goes on from it.
  ExpectWalk("Tab", {kClose, kOk});
  c->ok_button()->SetEnabled(false);
  commands_.clear();
  ASSERT_TRUE(Xdotool("key Return space"));
  ExpectWalk("Tab", {kSetting});
  ASSERT_TRUE(Xdotool("key Return"));
  EXPECT_TRUE(CommandsAre({kCommandSetting}));
}

// A page in the browser is one stop of the cycle: Tab enters it, goes through its links and
// past the last one on to the next button, once, and round into the page again; Shift+Tab goes
// back through it and out.
TEST_F(KeyboardTest, TabGoesThroughThePage) {
  struct NoEvents : BrowserEvents {
    void OnNavigateComplete(BrowserHost*, const std::string&) override {}
    void OnNewWindow(BrowserHost*, bool* cancel, uint32_t, const std::string&, const std::string&) override {
      *cancel = true;
    }
    void OnDocumentComplete(BrowserHost*, const std::string&) override {}
  } events;
  std::unique_ptr<BrowserHost> browser = BrowserHost::Create(controller()->browser_slot(), &events);
  ASSERT_NE(browser, nullptr);
  // The title names the link that has the focus.
  webkit_web_view_load_html(
      browser->view(),
      "<a href='#1' onfocus='document.title=\"one\"' onblur='document.title=\"out\"'>one</a> "
      "<a href='#2' onfocus='document.title=\"two\"' onblur='document.title=\"out\"'>two</a>",
      "http://127.0.0.1/");
  ASSERT_TRUE(PumpUntil(
      [&] {
        return !webkit_web_view_is_loading(browser->view()) &&
               webkit_web_view_get_uri(browser->view()) != nullptr;
      },
      30000));
  auto title_is = [&](const char* title) {
    return PumpUntil(
        [&] {
          const char* now = webkit_web_view_get_title(browser->view());
          return now != nullptr && std::string(now) == title;
        },
        5000);
  };
  // The page itself takes the focus first, then its links.
  ExpectWalk("Tab", {kClose, kBrowser});
  ASSERT_TRUE(Xdotool("key Tab"));
  EXPECT_TRUE(title_is("one"));
  ASSERT_TRUE(Xdotool("key Tab"));
  EXPECT_TRUE(title_is("two"));
  // Past the last link, on to Setting (OK is disabled), once.
  ExpectWalk("Tab", {kSetting});
  EXPECT_TRUE(title_is("out"));
  ExpectWalk("Tab", {kCancel, kClose, kBrowser});
  // Backwards: through the page (where the browser lets it in again is its own choice) and
  // out to the close button.
  bool out = false;
  for (int i = 0; i < 4 && !out; ++i) {
    ASSERT_TRUE(Xdotool("key shift+Tab"));
    out = PumpUntil([&] { return controller()->FocusedControl() != kBrowser; }, 3000);
  }
  EXPECT_TRUE(out) << "Shift+Tab never left the page";
  EXPECT_EQ(controller()->FocusedControl(), kClose);
  browser.reset();
}

// The ring is drawn on the face in every state a focused button can show. A ring pixel must
// stand out from the face's own pixel there; the rest of the face stays the state's picture.
TEST_F(KeyboardTest, FocusRingShowsOnEveryFace) {
  controller()->ok_button()->SetEnabled(true);
  std::filesystem::path dir = std::filesystem::path(testing::BuildDir()) / "artifacts";
  std::filesystem::create_directories(dir);
  const char* state_names[] = {"normal", "hover", "pressed"};
  struct {
    FocusControl control;
    const char* name;
    bool round;
  } buttons[] = {
      {kClose, "close", true}, {kOk, "ok", false}, {kSetting, "setting", false}, {kCancel, "cancel", false}};
  for (const auto& b : buttons) {
    ExpectWalk("Tab", {b.control});
    ImageButton* button = Button(b.control);
    ASSERT_NE(button->image(), nullptr);
    cairo_surface_t* strip = button->image()->image;
    const GdkRectangle r = ScreenRect(button->widget());
    const int w = r.width, h = r.height;
    // Where the gold line runs: 3 pixels in from the edge, the dark one inside it.
    std::vector<std::pair<int, int>> ring;
    if (b.round) {
      for (int a = 0; a < 360; a += 5) {
        double t = a * M_PI / 180;
        ring.emplace_back(static_cast<int>(w / 2.0 + (w / 2.0 - 3.5) * std::cos(t)),
                          static_cast<int>(h / 2.0 + (h / 2.0 - 3.5) * std::sin(t)));
      }
    } else {
      for (int x = 3; x <= w - 4; ++x) ring.insert(ring.end(), {{x, 3}, {x, h - 4}});
      for (int y = 4; y <= h - 5; ++y) ring.insert(ring.end(), {{3, y}, {w - 4, y}});
    }
    auto inside = [&](int x, int y) {  // well inside the ring: the picture alone
      if (b.round) {
        double dx = (x + 0.5 - w / 2.0) / (w / 2.0 - 6), dy = (y + 0.5 - h / 2.0) / (h / 2.0 - 6);
        return dx * dx + dy * dy <= 1;
      }
      return x >= 6 && y >= 6 && x < w - 6 && y < h - 6;
    };
    for (int state = 0; state < 3; ++state) {
      if (state == 1) {
        ASSERT_TRUE(Xdotool("mousemove " + std::to_string(r.x + w / 2) + " " + std::to_string(r.y + h / 2)));
      } else {
        PointerAway();
      }
      if (state == 2) {
        ASSERT_TRUE(Xdotool("keydown space"));
      }
      ASSERT_TRUE(PumpUntil(
          [&] {
            return button->input().hover() == (state == 1) && button->input().pressed() == (state == 2);
          },
          5000))
          << b.name << " " << state_names[state];
      std::filesystem::path out = dir / (std::string("focus-") + b.name + "-" + state_names[state] + ".png");
      std::string crop =
          std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
      // The screen catches up with the paint: shoot until the face shows the state.
      int seen_ring = 0, face_error = 0;
      bool shown = PumpUntil(
          [&] {
            if (!RunPumping("import -window root -crop " + crop + " +repage '" + out.string() + "'"))
              return false;
            cairo_surface_t* shot = cairo_image_surface_create_from_png(out.c_str());
            if (cairo_surface_status(shot) != CAIRO_STATUS_SUCCESS) {
              cairo_surface_destroy(shot);
              return false;
            }
            // A ring point shows when a pixel at it or beside it (the line is smoothed) stands out.
            seen_ring = 0;
            for (auto [x, y] : ring) {
              bool stands_out = false;
              for (int dy = -1; dy <= 1 && !stands_out; ++dy) {
                for (int dx = -1; dx <= 1 && !stands_out; ++dx) {
                  int px = std::clamp(x + dx, 0, w - 1), py = std::clamp(y + dy, 0, h - 1);
                  stands_out = Distance(PixelAt(shot, px, py), PixelAt(strip, px, h * state + py)) >= 120;
                }
              }
              if (stands_out) ++seen_ring;
            }
            long total = 0, count = 0;
            for (int y = 0; y < h; ++y) {
              for (int x = 0; x < w; ++x) {
                if (!inside(x, y) || Alpha(strip, x, h * state + y) != 255) continue;
                total += Distance(PixelAt(shot, x, y), PixelAt(strip, x, h * state + y));
                ++count;
              }
            }
            cairo_surface_destroy(shot);
            face_error = count > 0 ? static_cast<int>(total / count) : 999;
            return face_error < 15 && seen_ring * 10 >= static_cast<int>(ring.size()) * 9;
          },
          15000);
      EXPECT_TRUE(shown) << b.name << " " << state_names[state] << ": ring pixels standing out " << seen_ring
                         << " of " << ring.size() << ", face error " << face_error << " (see " << out << ")";
      if (state == 2) {
        size_t before = commands_.size();
        ASSERT_TRUE(Xdotool("keyup space"));
        ASSERT_TRUE(PumpUntil([&] { return commands_.size() == before + 1; }, 5000));
      }
    }
  }
}

// What assistive technology reads through the accessibility bus: every control with its role
// and name, the progress bar's value, and the buttons' states.
TEST_F(KeyboardTest, AccessibilityTreeNamesEveryControl) {
  ControllerWindow* c = controller();
  ProgressPanel panel;
  panel.FillBackdrop(*c->backdrop());
  panel.SetText("检查版本信息，请稍候……");
  panel.SetPosition(42);
  ASSERT_TRUE(PumpUntil([&] { return panel.bar().model().position() == 42; }));
  ExpectWalk("Tab", {kClose, kSetting});

  const char* python = std::getenv("BRIMVALE_PYTHON");
  const char* script = std::getenv("BRIMVALE_ACCESSIBLE_TREE");
  ASSERT_NE(python, nullptr);
  ASSERT_NE(script, nullptr);
  std::optional<std::string> tree =
      RunPumping(std::string("'") + python + "' '" + script + "' " + std::to_string(getpid()));
  ASSERT_TRUE(tree) << "the accessibility tree could not be read";
  // One line a node: depth, role, name, value, states (comma-separated).
  struct Node {
    std::string value, states;
  };
  std::multimap<std::pair<std::string, std::string>, Node> nodes;
  std::istringstream lines(*tree);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    f.resize(5);
    nodes.emplace(std::pair{f[1], f[2]}, Node{f[3], "," + f[4] + ","});
  }
  auto find = [&](const std::string& role, const std::string& name) -> const Node* {
    auto it = nodes.find({role, name});
    return it == nodes.end() ? nullptr : &it->second;
  };
  struct {
    const char* role;
    const char* name;
  } expected[] = {
      {"frame", "Brimvale"},        {"push button", "Close"},
      {"push button", "Ok"},        {"push button", "Setting"},
      {"push button", "Cancel"},    {"label", "1.0.0.1 (Zem 专用版)"},
      {"panel", "Browser"},         {"status bar", "检查版本信息，请稍候……"},
      {"progress bar", "Progress"},
  };
  for (const auto& e : expected)
    EXPECT_NE(find(e.role, e.name), nullptr) << e.role << " " << e.name << "\n" << *tree;
  if (const Node* bar = find("progress bar", "Progress")) {
    EXPECT_EQ(bar->value, "42");
  }
  // OK is disabled; the others take the focus, and Setting has it.
  if (const Node* ok = find("push button", "Ok")) {
    EXPECT_EQ(ok->states.find(",enabled,"), std::string::npos);
  }
  for (const char* name : {"Close", "Setting", "Cancel"}) {
    const Node* button = find("push button", name);
    ASSERT_NE(button, nullptr);
    EXPECT_NE(button->states.find(",enabled,"), std::string::npos) << name;
    EXPECT_NE(button->states.find(",focusable,"), std::string::npos) << name;
    EXPECT_EQ(button->states.find(",focused,") != std::string::npos, std::string(name) == "Setting") << name;
  }
}

}  // namespace
}  // namespace brimvale::ui
