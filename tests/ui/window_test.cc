// The real window group under the test display: size and place, the shape against clicks,
// dragging, closing, showing and hiding, the layouts, the buttons and the progress bar.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "resources/resources.h"
#include "ui/own_display.h"
#include "ui/gtk/main_window.h"
#include "ui/gtk/shared.h"

namespace brimvale::ui {
namespace {

void Pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs a shell command (xdotool) while the main loop keeps running.
bool RunPumping(const std::string& command) {
  std::atomic<bool> done{false};
  int status = -1;
  std::thread runner([&] {
    status = std::system(command.c_str());
    done = true;
  });
  while (!done) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  runner.join();
  Pump(100);
  return status == 0;
}

void Origin(GtkWidget* widget, int* x, int* y) {
  gdk_window_get_origin(gtk_widget_get_window(widget), x, y);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (!gtk_widget_get_has_window(widget)) {
    *x += a.x;
    *y += a.y;
  }
}

// A window behind the launcher covering the screen, counting the presses it gets.
struct Behind {
  GtkWidget* window = nullptr;
  int presses = 0;
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new testing::OwnDisplay();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
  // The display outlives GTK's connection to it: it ends with the process.
  static testing::OwnDisplay* display_;

  void SetUp() override {
    SkinImageRegistry::Create(LauncherResources(), kPicturePrefix);
    ASSERT_TRUE(CreateSharedFonts());
    behind_.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(behind_.window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(behind_.window), 1280, 1024);
    gtk_window_move(GTK_WINDOW(behind_.window), 0, 0);
    gtk_widget_add_events(behind_.window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(behind_.window, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Behind*>(data)->presses++;
                       return TRUE;
                     }),
                     &behind_);
    gtk_widget_show(behind_.window);
    Pump(150);

    MainWindow::Options options;
    options.title = "Brimvale";
    options.version = [] { return FileVersionFields{1, 0, 0, 1}; };
    options.on_destroy = [this] { destroyed_ = true; };
    main_ = MainWindow::Create(std::move(options));
    ASSERT_NE(main_, nullptr);
    main_->controller()->SetCommandObserver([this](int id) { commands_.push_back(id); });
    main_->ShowNormal();
    for (int i = 0; i < 200 && !gtk_widget_get_mapped(main_->window()); ++i) Pump(10);
    Pump(250);
    Origin(main_->window(), &main_x_, &main_y_);
  }

  void TearDown() override {
    main_.reset();
    gtk_widget_destroy(behind_.window);
    Pump(50);
    SkinImageRegistry::Destroy();
  }

  // Root coordinates of a point of the picture.
  std::string At(int x, int y) { return std::to_string(main_x_ + x) + " " + std::to_string(main_y_ + y); }

  Behind behind_;
  std::unique_ptr<MainWindow> main_;
  std::vector<int> commands_;
  bool destroyed_ = false;
  int main_x_ = 0, main_y_ = 0;
};

testing::OwnDisplay* WindowTest::display_ = nullptr;

TEST_F(WindowTest, PictureSizedAndCentred) {
  EXPECT_EQ(gtk_widget_get_allocated_width(main_->window()), 794);
  EXPECT_EQ(gtk_widget_get_allocated_height(main_->window()), 548);
  GdkRectangle screen;
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  EXPECT_EQ(main_x_, (screen.width - 794) / 2);
  EXPECT_EQ(main_y_, (screen.height - 548) / 2);
}

TEST_F(WindowTest, TransparentPixelsLetClicksThrough) {
  // Beside the launcher: the window behind gets the click (the fixture works).
  ASSERT_TRUE(RunPumping("xdotool mousemove 10 10 click 1"));
  EXPECT_EQ(behind_.presses, 1);

  // Transparent pixels of the picture: through to the window behind.
  ASSERT_TRUE(RunPumping("xdotool mousemove " + At(5, 540) + " click 1"));
  EXPECT_EQ(behind_.presses, 2);
  ASSERT_TRUE(RunPumping("xdotool mousemove " + At(40, 400) + " click 1"));
  EXPECT_EQ(behind_.presses, 3);
  // The frame beside the content area is opaque: the click is the launcher's.
  ASSERT_TRUE(RunPumping("xdotool mousemove " + At(130, 300) + " click 1"));
  EXPECT_EQ(behind_.presses, 3);
  // So is the content area itself.
  ASSERT_TRUE(RunPumping("xdotool mousemove " + At(300, 420) + " click 1"));
  EXPECT_EQ(behind_.presses, 3);
}

TEST_F(WindowTest, DragMovesTheWholeGroup) {
  ControllerWindow* c = main_->controller();
  std::vector<GtkWidget*> parts = {c->widget(), c->close_button()->widget(), c->version_label()->widget(),
                                   c->setting_button()->widget()};
  std::vector<std::pair<int, int>> before;
  for (GtkWidget* w : parts) {
    int x, y;
    Origin(w, &x, &y);
    before.emplace_back(x - main_x_, y - main_y_);
  }
  EXPECT_EQ(before[0], (std::pair{151, 133}));
  EXPECT_EQ(before[1], (std::pair{618, 111}));
  EXPECT_EQ(before[2], (std::pair{444, 467}));

  ASSERT_TRUE(RunPumping("xdotool mousemove " + At(130, 300) + " mousedown 1 sleep 0.2 mousemove " +
                         At(150, 310) + " sleep 0.2 mousemove " + At(190, 340) + " sleep 0.3 mouseup 1"));
  Pump(200);
  int x, y;
  Origin(main_->window(), &x, &y);
  EXPECT_EQ(x - main_x_, 60);
  EXPECT_EQ(y - main_y_, 40);
  for (size_t i = 0; i < parts.size(); ++i) {
    int px, py;
    Origin(parts[i], &px, &py);
    EXPECT_EQ(std::pair(px - x, py - y), before[i]) << i;
  }
  EXPECT_EQ(behind_.presses, 0);
}

TEST_F(WindowTest, CloseRefusedWhileTheCloseButtonIsDisabled) {
  ControllerWindow* c = main_->controller();
  c->Enable(false);
  EXPECT_FALSE(c->close_button()->IsEnabled());
  EXPECT_FALSE(main_->Close());
  gtk_window_close(GTK_WINDOW(main_->window()));  // what the desktop's close asks
  PostMessage(main_->id(), kWmSysCommand, kScClose, 0);
  Pump(100);
  EXPECT_FALSE(destroyed_);
  EXPECT_TRUE(gtk_widget_get_visible(main_->window()));

  c->Enable(true);
  EXPECT_TRUE(c->close_button()->IsEnabled());
  // The content window hands a system command on to the main window.
  PostMessage(c->id(), kWmSysCommand, kScClose, 0);
  Pump(100);
  EXPECT_TRUE(destroyed_);
}

TEST_F(WindowTest, ShownAndHiddenTogether) {
  ControllerWindow* c = main_->controller();
  auto visible = [&] {
    return std::vector<bool>{c->IsVisible(), c->close_button()->IsVisible(), c->version_label()->IsVisible()};
  };
  EXPECT_EQ(visible(), (std::vector<bool>{true, true, true}));
  main_->Hide();
  Pump(50);
  EXPECT_EQ(visible(), (std::vector<bool>{false, false, false}));
  main_->ShowNormal();
  Pump(50);
  EXPECT_EQ(visible(), (std::vector<bool>{true, true, true}));
}

TEST_F(WindowTest, LoginLayoutAndBack) {
  ControllerWindow* c = main_->controller();
  auto rect = [](GtkWidget* w) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    GtkWidget* parent = gtk_widget_get_parent(w);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(w, parent, 0, 0, &x, &y);
    return Rect{x, y, x + a.width, y + a.height};
  };
  EXPECT_EQ(rect(c->browser_panel()->widget()), (Rect{5, 5, 454, 213}));
  EXPECT_EQ(rect(c->setting_button()->widget()), (Rect{368, 266, 451, 290}));
  EXPECT_EQ(rect(c->ok_button()->widget()), (Rect{368, 234, 451, 258}));
  EXPECT_EQ(rect(c->cancel_button()->widget()), (Rect{368, 299, 451, 323}));
  EXPECT_EQ(rect(c->backdrop()->widget()), (Rect{5, 218, 364, 323}));
  EXPECT_FALSE(c->ok_button()->IsEnabled());

  c->ShowLoginLayout();
  Pump(100);
  EXPECT_EQ(rect(c->browser_panel()->widget()), (Rect{5, 5, 454, 285}));
  EXPECT_EQ(rect(c->setting_button()->widget()), (Rect{371, 293, 454, 317}));
  EXPECT_FALSE(c->backdrop()->IsVisible());
  EXPECT_FALSE(c->ok_button()->IsVisible());
  EXPECT_FALSE(c->cancel_button()->IsVisible());

  c->ShowNoticeLayout();
  Pump(100);
  EXPECT_EQ(rect(c->browser_panel()->widget()), (Rect{5, 5, 454, 213}));
  EXPECT_EQ(rect(c->setting_button()->widget()), (Rect{368, 266, 451, 290}));
  EXPECT_TRUE(c->backdrop()->IsVisible());
  EXPECT_TRUE(c->ok_button()->IsVisible());
  EXPECT_TRUE(c->cancel_button()->IsVisible());
}

TEST_F(WindowTest, ButtonClickRuleWithRealEvents) {
  // Cancel: (368, 299)-(451, 323) in the content window at (151, 133).
  const std::string cancel = At(151 + 400, 133 + 311);
  const std::string elsewhere = At(151 + 200, 133 + 260);  // on the backdrop
  ASSERT_TRUE(RunPumping("xdotool mousemove " + cancel + " sleep 0.1 click 1"));
  EXPECT_EQ(commands_, (std::vector<int>{kCommandCancel}));

  commands_.clear();
  ASSERT_TRUE(RunPumping("xdotool mousemove " + cancel + " sleep 0.1 mousedown 1 sleep 0.1 mousemove " +
                         elsewhere + " sleep 0.1 mouseup 1"));
  EXPECT_TRUE(commands_.empty());

  commands_.clear();
  ASSERT_TRUE(
      RunPumping("xdotool sleep 0.6 mousemove " + cancel + " sleep 0.1 click --repeat 2 --delay 60 1"));
  EXPECT_EQ(commands_, (std::vector<int>{kCommandCancel}));

  // The close button posts its command to the content window.
  commands_.clear();
  ASSERT_TRUE(RunPumping("xdotool sleep 0.6 mousemove " + At(618 + 17, 111 + 17) + " sleep 0.1 click 1"));
  EXPECT_EQ(commands_, (std::vector<int>{kCommandClose}));
  // Outside its circle (the rectangle's corner) the press falls on the main window's frame.
  commands_.clear();
  ASSERT_TRUE(RunPumping("xdotool sleep 0.6 mousemove " + At(618 + 1, 111 + 1) + " sleep 0.1 click 1"));
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(behind_.presses, 0);
}

// A click that opens a dialog (the windows disabled while it is open), closed at once with the
// pointer still on the button: the next click there is a click of its own, not the second half
// of a double click.
TEST_F(WindowTest, FirstClickAfterADialogIsNotLost) {
  const std::string cancel = At(151 + 400, 133 + 311);
  ControllerWindow* c = main_->controller();
  main_->controller()->SetCommandObserver([&](int id) {
    commands_.push_back(id);
    if (commands_.size() != 1) return;
    c->Enable(false);
    gtk_widget_set_sensitive(main_->window(), FALSE);
    Pump(30);
    gtk_widget_set_sensitive(main_->window(), TRUE);
    c->Enable(true);
  });
  // Well inside the double-click time, so that only the dialog tells the clicks apart.
  ASSERT_TRUE(RunPumping("xdotool mousemove " + cancel + " sleep 0.1 click 1 sleep 0.12 click 1"));
  EXPECT_EQ(commands_, (std::vector<int>{kCommandCancel, kCommandCancel}));
}

TEST_F(WindowTest, MissingPicturesFallBack) {
  // Without "main" the window cannot be made at all. (The fixture's window goes first: its
  // pictures die with the registry that is replaced here.)
  main_.reset();
  SkinImageRegistry::Create(LauncherResources(), "/com/brimvale/launcher/nothing/");
  MainWindow::Options options;
  options.version = [] { return FileVersionFields{}; };
  EXPECT_EQ(MainWindow::Create(std::move(options)), nullptr);
  // A button without its picture is a plain push button of 96 x 24 with its text.
  ImageButton button("btn_ok", kCommandOk, "Ok", 0);
  EXPECT_EQ(button.image(), nullptr);
  EXPECT_EQ(button.StateWidth(), 96);
  EXPECT_EQ(button.StateHeight(), 24);
  SkinProgressBar bar;
  EXPECT_EQ(bar.PreferredHeight(), 20);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), button.widget());
  button.Show();
  gtk_widget_show(window);
  Pump(150);
  EXPECT_EQ(gtk_widget_get_allocated_width(button.widget()), 96);
  gtk_container_remove(GTK_CONTAINER(window), button.widget());
  gtk_widget_destroy(window);

  // Its face shows at most 128 characters of the text, never part of one.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "版";
  ImageButton wordy("btn_ok", kCommandOk, text, 0);
  // Pango reports a text that is not UTF-8 through the structured log.
  static std::atomic<int> pango_warnings{0};
  pango_warnings = 0;
  g_log_set_writer_func(
      [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
        for (gsize i = 0; i < n; ++i) {
          if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0 &&
              std::strcmp(static_cast<const char*>(fields[i].value), "Pango") == 0 &&
              (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) != 0) {
            ++pango_warnings;
          }
        }
        return g_log_writer_default(level, fields, n, nullptr);
      },
      nullptr, nullptr);
  gtk_widget_set_size_request(wordy.widget(), 96, 24);
  GtkWidget* holder = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(holder), wordy.widget());
  wordy.Show();
  gtk_widget_show(holder);
  Pump(50);
  cairo_surface_t* face = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 96, 24);
  cairo_t* cr = cairo_create(face);
  gtk_widget_draw(wordy.widget(), cr);
  cairo_destroy(cr);
  cairo_surface_destroy(face);
  EXPECT_EQ(pango_warnings, 0);
  gtk_container_remove(GTK_CONTAINER(holder), wordy.widget());
  gtk_widget_destroy(holder);
}

uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return p;
}

int Red(uint32_t p) { return (p >> 16) & 0xFF; }

TEST_F(WindowTest, ProgressBarPaintsTheFullFill) {
  SkinProgressBar bar;
  EXPECT_EQ(bar.PreferredHeight(), 22);
  EXPECT_EQ(SendMessage(bar.id(), kPbmSetPos, 100, 0), 0);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 22);
  cairo_t* cr = cairo_create(s);
  bar.Paint(cr, 200, 22);
  cairo_destroy(cr);
  // The ember fill is bright red; the trough around it is dark.
  for (int x : {8, 20, 185, 191}) EXPECT_GT(Red(PixelAt(s, x, 12)), 90) << x;
  for (int x : {5, 7, 192, 195}) EXPECT_LT(Red(PixelAt(s, x, 12)), 60) << x;
  for (int y : {3, 20}) EXPECT_LT(Red(PixelAt(s, 20, y)), 90) << y;  // rows 5 to 19 only
  cairo_surface_destroy(s);
  ProgressBarModel model = bar.model();
  EXPECT_EQ(model.Layout(200, 37).text, "100 %");
}

TEST_F(WindowTest, MarqueeTimerMovesTheFill) {
  ProgressPanel panel;
  panel.SetMarquee(true);  // posted: 5 pixels every 100 ms
  Pump(20);
  EXPECT_EQ(panel.bar().model().marquee_offset(), 0);
  Pump(560);
  int offset = panel.bar().model().marquee_offset();
  EXPECT_GE(offset, 15);
  EXPECT_EQ(offset % 5, 0);
  panel.SetMarquee(false);
  Pump(250);
  EXPECT_EQ(panel.bar().model().marquee_offset(), -1);
  panel.SetPosition(42);
  Pump(20);
  EXPECT_EQ(panel.bar().model().position(), 42);
}

TEST_F(WindowTest, ProgressPanelTakesWorkFromAnyThread) {
  ProgressPanel panel;
  panel.FillBackdrop(*main_->controller()->backdrop());
  panel.HideBar();
  Pump(50);
  GtkAllocation a;
  gtk_widget_get_allocation(panel.widget(), &a);
  EXPECT_EQ(a.width, 359);
  EXPECT_EQ(a.height, 105);
  EXPECT_FALSE(panel.bar().IsVisible());
  std::thread worker([&] {
    panel.SetText("第一行\nsecond line");
    panel.SetPosition(70);
  });
  worker.join();
  Pump(100);
  EXPECT_EQ(panel.window_text(), "第一行\nsecond line");
  EXPECT_TRUE(panel.bar().IsVisible());
  EXPECT_EQ(panel.bar().model().position(), 70);
  // The bar lies along the bottom: 52 from the left, 8 from the right and the bottom edges
  // of the client area (inside the one-pixel frame).
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(panel.bar().widget(), panel.widget(), 0, 0, &x, &y);
  gtk_widget_get_allocation(panel.bar().widget(), &a);
  EXPECT_EQ(x, 1 + 52);
  EXPECT_EQ(y, 1 + (103 - 22 - 8));
  EXPECT_EQ(a.width, 357 - 60);
  EXPECT_EQ(a.height, 22);
}

}  // namespace
}  // namespace brimvale::ui
