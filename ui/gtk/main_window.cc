/*
 * Turns the alpha of a skin picture into the shape of a borderless GTK window and passes that
 * window's signals on to the controller window it holds. Create runs Build, which connects the
 * handlers first, then has ComposeLayered set size, place and shape_, and makes the controller
 * last, so the handlers that use controller_ test it for null. Close requests end in Close, which
 * destroys the widget; OnDestroy then sets destroyed_, and from there ShowNormal, Hide and Close
 * do nothing more. The MainWindow object outlives its widget until the owner drops it.
 */
#include "ui/gtk/main_window.h"

#include "core/journal.h"
#include "ui/gtk/shared.h"

namespace brimvale::ui {

// Collects the runs of non-zero alpha, row by row, into one region. The caller owns the result and
// must destroy it. A null image or one that is not ARGB32 gives an empty region, which
// ComposeLayered treats as failure.
cairo_region_t* OpaqueRegion(cairo_surface_t* image) {
  cairo_region_t* region = cairo_region_create();
  if (image == nullptr || cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    return region;
  }
  // Cairo may still hold pending drawing; the flush puts it into the pixels before they are read
  // directly.
  cairo_surface_flush(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int w = cairo_image_surface_get_width(image);
  const int h = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < h; ++y) {
    // Rows are stride bytes apart, which can be more than w * 4, so the step is made on the byte
    // pointer before the cast.
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    int x = 0;
    while (x < w) {
      while (x < w && (row[x] >> 24) == 0) ++x;
      // ARGB32 keeps alpha in the top byte of the native 32-bit word. Alphas 0, 255, 255, 0, 9
      // give the spans x=1 width 2 and x=4 width 1.
      int start = x;
      while (x < w && (row[x] >> 24) != 0) ++x;
      // A row that ends in transparent pixels leaves start == x == w, and no span is added.
      if (x > start) {
        cairo_rectangle_int_t span{start, y, x - start, 1};
        cairo_region_union_rectangle(region, &span);
      }
    }
  }
  return region;
}

MainWindow::MainWindow(Options options) : options_(std::move(options)) {}

std::unique_ptr<MainWindow> MainWindow::Create(Options options) {
  std::unique_ptr<MainWindow> main(new MainWindow(std::move(options)));
  if (!main->Build()) return nullptr;
  return main;
}

MainWindow::~MainWindow() {
  // The controller goes first, while the window and layer its widget was put in still exist.
  controller_.reset();
  if (window_ != nullptr) {
    // Disconnected before the destroy, so OnDestroy does not run from here and on_destroy is not
    // called when the owner simply drops the object.
    g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  if (shape_ != nullptr) cairo_region_destroy(shape_);
}

bool MainWindow::Build() {
  skin_ = LookupSkinImage("main");
  // The reference taken here is ours: window_ stays a valid pointer after Close has destroyed the
  // widget, until the destructor releases it.
  window_ = GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  ApplySharedWindowClass(window_);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  // A window that cannot be resized takes its size from its content, so the size request
  // ComposeLayered puts on layer_ decides it.
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  layer_ = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window_), layer_);
  gtk_widget_show(layer_);

  g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window_, "show", G_CALLBACK(OnShow), this);
  g_signal_connect(window_, "hide", G_CALLBACK(OnHide), this);
  g_signal_connect(window_, "composited-changed", G_CALLBACK(OnCompositedChanged), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
  g_signal_connect(window_, "focus", G_CALLBACK(OnFocus), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);
  // The class cursor: the arrow over every window of the launcher (children inherit it).
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     g_autoptr(GdkCursor) arrow =
                         gdk_cursor_new_from_name(gtk_widget_get_display(widget), "default");
                     gdk_window_set_cursor(gtk_widget_get_window(widget), arrow);
                   }),
                   nullptr);
  // The shapes are set again once the window is on screen: GDK resets the input shape of a
  // toplevel while mapping it.
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<MainWindow*>(self)->ApplyShape();
                     return FALSE;
                   }),
                   this);

  // Comes before the controller is made: the factory then gets a window that already has its size,
  // visual and shape.
  if (!ComposeLayered()) return false;

  if (options_.make_controller) {
    controller_ = options_.make_controller(this, skin_);
  } else {
    VersionSource version = options_.version ? options_.version : VersionSource(LauncherFileVersion);
    controller_ = std::make_unique<ControllerWindow>(this, skin_, std::move(version));
  }
  if (!controller_) return false;
  const Rect& c = controller_->metrics().content;
  // The controller's widget is in the layer, at the content rectangle's top left corner in picture
  // coordinates, before its Create runs.
  gtk_fixed_put(GTK_FIXED(layer_), controller_->widget(), c.left, c.top);
  if (!controller_->Create()) return false;
  return true;
}

bool MainWindow::ComposeLayered() {
  if (skin_ == nullptr || skin_->image == nullptr) return false;
  const int w = Width(skin_), h = Height(skin_);

  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  // With no monitor to ask, the area is the picture's own size at 0,0.
  GdkRectangle screen{0, 0, w, h};
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &screen);
  // GDK gives a width and height, Rect takes edges: a monitor at x 1920 that is 1280 wide becomes
  // left 1920, right 3200.
  const Point origin =
      CentredOrigin(Rect{screen.x, screen.y, screen.x + screen.width, screen.y + screen.height}, w, h);

  GdkScreen* gdk_screen = gtk_widget_get_screen(window_);
  // The visual must be set before the window is realized. Without an RGBA visual the window keeps
  // the default one.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gdk_screen)) {
    gtk_widget_set_visual(window_, rgba);
  }
  gtk_widget_set_size_request(layer_, w, h);
  gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
  gtk_window_move(GTK_WINDOW(window_), origin.x, origin.y);

  if (shape_ != nullptr) cairo_region_destroy(shape_);
  shape_ = OpaqueRegion(skin_->image);
  // An empty region is refused as well as a failed one; the logged error is then 0, cairo's
  // success status.
  if (cairo_region_status(shape_) != CAIRO_STATUS_SUCCESS || cairo_region_is_empty(shape_)) {
    LogLine("Update layered window failed, error: %d", static_cast<int>(cairo_region_status(shape_)));
    return false;
  }
  ApplyShape();
  return true;
}

// Transparent pixels take no input; without a compositor they are cut out of the window too
// (alpha cannot show there).
void MainWindow::ApplyShape() {
  if (shape_ == nullptr) return;
  gtk_widget_input_shape_combine_region(window_, shape_);
  bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window_));
  // A null region removes the shape, so a compositor gets the whole rectangle and blends the
  // picture's alpha itself.
  gtk_widget_shape_combine_region(window_, composited ? nullptr : shape_);
  // The toplevel's own X window takes the shapes directly once it exists.
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
    gdk_window_input_shape_combine_region(gdk, shape_, 0, 0);
    gdk_window_shape_combine_region(gdk, composited ? nullptr : shape_, 0, 0);
  }
}

LParam MainWindow::HandleMessage(uint32_t message, WParam wparam, LParam) {
  // The low four bits of the system command are masked off, so 0xF063 still matches 0xF060. The
  // result is 0 even when Close refuses.
  if ((message == kWmSysCommand && (wparam & 0xFFF0u) == kScClose) || message == kWmClose) {
    Close();
  }
  return 0;
}

void MainWindow::ShowNormal() {
  if (destroyed_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::Hide() {
  if (!destroyed_) gtk_widget_hide(window_);
}

bool MainWindow::Close() {
  if (destroyed_) return true;
  // The close button is disabled while a dialog owned by the content window is open.
  if (controller_ && controller_->close_button() != nullptr && !controller_->close_button()->IsEnabled()) {
    return false;
  }
  // Emits "destroy" synchronously, so OnDestroy has set destroyed_ and run on_destroy by the time
  // this returns.
  gtk_widget_destroy(window_);
  return true;
}

gboolean MainWindow::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  cairo_save(cr);
  // SOURCE replaces what is there, alpha included; with the default OVER a fully transparent paint
  // would change nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  DrawWhole(main->skin_, cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_restore(cr);
  return FALSE;  // the layer's children paint over the picture
}

gboolean MainWindow::OnPress(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // Any opaque point of the picture that no control covers drags the window.
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
    return TRUE;
  }
  return FALSE;
}

gboolean MainWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  main->Close();
  return TRUE;  // Close destroyed the window itself when it may
}

void MainWindow::OnDestroy(GtkWidget*, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  if (main->destroyed_) return;
  // Set before the callback, so calls it makes back into this window already find it closed. GTK
  // may emit "destroy" more than once; the test above keeps on_destroy to one run.
  main->destroyed_ = true;
  if (main->options_.on_destroy) main->options_.on_destroy();
}

void MainWindow::OnShow(GtkWidget*, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  if (main->controller_) main->controller_->Show();
}

void MainWindow::OnHide(GtkWidget*, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  if (main->controller_) main->controller_->Hide();
}

void MainWindow::OnCompositedChanged(GtkWidget*, gpointer self) {
  // When a compositor starts or stops, the visible shape has to be dropped or put back.
  static_cast<MainWindow*>(self)->ApplyShape();
}

// Every focus move in the window is the controller's order (arrows move nothing).
gboolean MainWindow::OnFocus(GtkWidget*, GtkDirectionType direction, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  if (!main->controller_) return FALSE;
  if (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) return TRUE;
  GdkEvent* event = gtk_get_current_event();
  // The event is a copy that must be freed, so the key pointer given to OnTab is good for that
  // call only. It is null when something other than a key press moved the focus.
  const bool key = event != nullptr && event->type == GDK_KEY_PRESS;
  main->controller_->OnTab(direction == GTK_DIR_TAB_FORWARD, key ? &event->key : nullptr);
  if (event != nullptr) gdk_event_free(event);
  return TRUE;
}

gboolean MainWindow::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  // Shift+Tab usually arrives as ISO_Left_Tab. This handler runs before GTK's default one, so the
  // time is noted before the key becomes a focus move in OnFocus.
  if (main->controller_ && (event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab ||
                            event->keyval == GDK_KEY_KP_Tab)) {
    main->controller_->NoteTabKey(event->time);
  }
  return FALSE;  // only looks
}

gboolean MainWindow::OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  // Sent when the window moves or changes size, which includes a drag started in OnPress.
  if (main->controller_) main->controller_->Reposition();
  return FALSE;
}

}  // namespace brimvale::ui
