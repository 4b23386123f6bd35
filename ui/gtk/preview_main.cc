// brimvale-ui-preview LAYOUT [OUT.png]
// Shows the launcher's window in one layout (notice, busy or login) over a plain desktop, with
// sample content where the web pages go. With OUT.png it saves a screenshot of the window and
// its surroundings (taken from the root window, so the compositor's alpha shows) and exits;
// without it, it runs until the window is closed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "resources/resources.h"
#include "ui/gtk/main_window.h"
#include "ui/gtk/shared.h"

using namespace brimvale::ui;

namespace {

// The tool carries the launcher's version record, so the label shows the build's version.
FileVersionFields OwnVersion() { return ReadVersionFields("/proc/self/exe"); }

gboolean PaintDesktop(GtkWidget* widget, cairo_t* cr, gpointer) {
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, w, h);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.16, 0.22, 0.30);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.06, 0.08, 0.12);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  // The context holds its own reference to the pattern as its source; this drops ours.
  cairo_pattern_destroy(g);
  return TRUE;
}

// Sample notice page: what the maker's page typically holds.
GtkWidget* NoticeSample() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(
      GTK_LABEL(label),
      "<span font='WenQuanYi Micro Hei 15' weight='bold' foreground='#ffcc00'>"
      "冬季版本「余烬之誓」今日上线</span>\n"
      "<span font='WenQuanYi Micro Hei 10' foreground='#8c7a5c'>2026-12-18  维护公告</span>\n\n"
      "<span font='WenQuanYi Micro Hei 11' foreground='#d6b075'>"
      "· 新区「灰烬要塞」开放，首周经验加倍\n"
      "· 新增团队副本「熔火王座」与传说装备\n"
      "· 修复了部分场景下任务无法提交的问题\n"
      "· 冬日庆典活动：12 月 20 日至 1 月 3 日</span>");
  // Zero alignment puts the text at the top left when the slot gives the label more room than it
  // needs.
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_yalign(GTK_LABEL(label), 0);
  gtk_widget_set_margin_start(label, 16);
  gtk_widget_set_margin_top(label, 14);
  return label;
}

gboolean PaintLoginSample(GtkWidget* widget, cairo_t* cr, gpointer) {
  int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.13, 0.08, 0.06);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.05, 0.03, 0.02);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_pattern_destroy(g);
  // Centres the 260 px wide fields: a 460 px wide area gives fx = 100.
  const double fx = (w - 260) / 2.0, fy = 40;
  cairo_set_source_rgb(cr, 1.0, 0.8, 0.0);
  PangoFontDescription* title = pango_font_description_from_string("WenQuanYi Micro Hei Bold 15");
  DrawCentredText(cr, "Zem 平台账号登录", title, 0, 8, w, 28);
  pango_font_description_free(title);
  const char* fields[] = {"账号", "密码"};
  for (int i = 0; i < 2; ++i) {
    // The field rows start at y 40 and 86, 46 px apart and 30 px high.
    double y = fy + i * 46;
    cairo_set_source_rgb(cr, 0.84, 0.69, 0.46);
    DrawCentredText(cr, fields[i], LargeFont(), fx - 50, y, 44, 30);
    cairo_rectangle(cr, fx + 0.5, y + 0.5, 260, 30);
    cairo_set_source_rgb(cr, 0.96, 0.94, 0.9);
    // Keeps the path, so the stroke below outlines the same rectangle.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.43, 0.40, 0.29);
    cairo_stroke(cr);
  }
  cairo_set_source_rgb(cr, 0.55, 0.5, 0.45);
  // Drawn after the loop, since the fill of the first field would otherwise cover it.
  DrawCentredText(cr, "请输入 Zem 账号", NormalFont(), fx + 8, fy, 120, 30);
  // The button starts at 40 + 104 = 144, 28 px below the second field's end at 116; the links
  // follow at 194.
  double by = fy + 104;
  cairo_rectangle(cr, fx + 0.5, by + 0.5, 260, 34);
  // Pattern coordinates are those of the drawing area, so the gradient has to start at the
  // button's own top.
  cairo_pattern_t* b = cairo_pattern_create_linear(0, by, 0, by + 34);
  cairo_pattern_add_color_stop_rgb(b, 0, 0.85, 0.45, 0.12);
  cairo_pattern_add_color_stop_rgb(b, 1, 0.55, 0.2, 0.05);
  cairo_set_source(cr, b);
  cairo_fill(cr);
  cairo_pattern_destroy(b);
  cairo_set_source_rgb(cr, 1, 0.95, 0.85);
  DrawCentredText(cr, "登  录", LargeFont(), fx, by, 260, 34);
  cairo_set_source_rgb(cr, 0.55, 0.47, 0.36);
  DrawCentredText(cr, "注册账号  ·  忘记密码  ·  账号充值", NormalFont(), 0, by + 50, w, 20);
  return TRUE;
}

// Carries the request to TakeShot and the exit status back. The status starts at 1, so a window
// closed before the shot is taken counts as failure.
struct Shot {
  std::string out;
  GtkWidget* window;
  int status = 1;
};

// Timer callback that runs the external import command on the root window and then ends the main
// loop, whether the command worked or not.
gboolean TakeShot(gpointer data) {
  auto* shot = static_cast<Shot*>(data);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(shot->window), &x, &y);
  int w = gtk_widget_get_allocated_width(shot->window);
  int h = gtk_widget_get_allocated_height(shot->window);
  const int margin = 24;
  char geometry[64];
  // Widens the window's rectangle by the margin on all sides: 800x600 at 100,50 becomes
  // 848x648+76+26.
  std::snprintf(geometry, sizeof geometry, "%dx%d+%d+%d", w + 2 * margin, h + 2 * margin, x - margin,
                y - margin);
  // Arguments go to the program as an array with no shell between, so an output path with spaces
  // stays one argument. The list must end in null.
  const char* argv[] = {"import",  "-window",         "root", "-crop", geometry,
                        "+repage", shot->out.c_str(), nullptr};
  gint wait_status = 0;
  g_autoptr(GError) error = nullptr;
  // Blocks until the command exits, so this process handles no GTK events meanwhile. A false
  // return means it could not be run and error is set.
  if (g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                   nullptr, &wait_status, &error)) {
    // True only for a normal exit with code 0.
    shot->status = g_spawn_check_wait_status(wait_status, nullptr) ? 0 : 1;
  } else {
    std::fprintf(stderr, "import: %s\n", error->message);
  }
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // Removes the options GTK itself understands from argc and argv, so the layout is looked for in
  // what remains.
  gtk_init(&argc, &argv);
  if (argc < 2 || (std::strcmp(argv[1], "notice") != 0 && std::strcmp(argv[1], "busy") != 0 &&
                   std::strcmp(argv[1], "login") != 0)) {
    std::fprintf(stderr, "usage: %s notice|busy|login [OUT.png]\n", argv[0]);
    return 2;
  }
  const std::string layout = argv[1];

  GtkWidget* desktop = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(desktop), FALSE);
  GdkRectangle screen{0, 0, 1280, 1024};
  if (GdkMonitor* m = gdk_display_get_monitor(gdk_display_get_default(), 0)) {
    gdk_monitor_get_geometry(m, &screen);
  }
  gtk_window_set_default_size(GTK_WINDOW(desktop), screen.width, screen.height);
  gtk_window_move(GTK_WINDOW(desktop), 0, 0);
  // GTK paints no theme background here; PaintDesktop covers the whole window.
  gtk_widget_set_app_paintable(desktop, TRUE);
  g_signal_connect(desktop, "draw", G_CALLBACK(PaintDesktop), nullptr);
  gtk_widget_show(desktop);

  // Must come before MainWindow::Create, whose Build looks up the "main" picture and fails without
  // it.
  SkinImageRegistry::Create(brimvale::LauncherResources(), brimvale::kPicturePrefix);
  (void)CreateSharedFonts();  // the controls make a font they lack on first use, as in the launcher
  MainWindow::Options options;
  options.title = "Brimvale";
  options.version = OwnVersion;
  // Ends gtk_main when the window is closed. main.reset() below does not trigger it, because the
  // destructor disconnects the handler first.
  options.on_destroy = [] { gtk_main_quit(); };
  std::unique_ptr<MainWindow> main = MainWindow::Create(std::move(options));
  if (!main) {
    std::fprintf(stderr, "the main window cannot be created\n");
    return 1;
  }
  ControllerWindow* controller = main->controller();
  std::unique_ptr<ProgressPanel> panel;
  // The login layout fills the browser slot with the painted form and has no progress panel; the
  // other two share the notice text and differ in what the panel shows.
  if (layout == "login") {
    GtkWidget* page = gtk_drawing_area_new();
    g_signal_connect(page, "draw", G_CALLBACK(PaintLoginSample), nullptr);
    gtk_box_pack_start(GTK_BOX(controller->browser_slot()), page, TRUE, TRUE, 0);
    gtk_widget_show(page);
    controller->ShowLoginLayout();
  } else {
    GtkWidget* page = NoticeSample();
    gtk_box_pack_start(GTK_BOX(controller->browser_slot()), page, TRUE, TRUE, 0);
    gtk_widget_show(page);
    panel = std::make_unique<ProgressPanel>();
    panel->FillBackdrop(*controller->backdrop());
    if (layout == "busy") {
      panel->SetText("正在检查启动器版本……");
      panel->SetMarquee(true);
    } else {
      panel->SetText("正在下载更新文件：已完成 48213 KB\n请勿关闭启动器");
      panel->SetPosition(63);
    }
  }
  // Reaches the controller through the window's "show" signal. It comes after the layout is filled
  // in, so the first showing has its content.
  main->ShowNormal();

  Shot shot{argc > 2 ? argv[2] : "", main->window()};
  // The loop has to run for a while before the shot so that the windows get mapped and painted.
  // shot lives on this stack frame, which outlasts gtk_main.
  if (!shot.out.empty()) g_timeout_add(layout == "busy" ? 1300 : 900, TakeShot, &shot);
  gtk_main();
  // Taken down in reverse: the panel, then the main window that still holds a skin picture
  // pointer, and the picture registry last.
  panel.reset();
  main.reset();
  gtk_widget_destroy(desktop);
  SkinImageRegistry::Destroy();
  return shot.out.empty() ? 0 : shot.status;
}
