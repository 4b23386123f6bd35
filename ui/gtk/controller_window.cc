/*
 * Builds the content area of the main window and switches it between the notice and login layouts,
 * with all places taken from metrics computed once from the button pictures. The close button and
 * the version label sit in the main window's layer rather than inside this widget, so its
 * visibility and sensitivity are passed on to them by signal handlers. Button commands arrive
 * through HandleMessage and go to OnCommand. For the keyboard, OnSetFocus remembers the last
 * control and OnTab filters the browser's double reports before MoveFocus picks the next control.
 * Create has to run before a layout is chosen, because the layout methods use the children
 * unchecked.
 */
#include "ui/gtk/controller_window.h"

#include "ui/gtk/main_window.h"
#include "ui/gtk/shared.h"

namespace brimvale::ui {
namespace {

// Moves a child of a fixed container only when it is elsewhere (a move queues a resize).
void MoveChild(GtkWidget* fixed, GtkWidget* child, int x, int y) {
  gint cx = 0, cy = 0;
  gtk_container_child_get(GTK_CONTAINER(fixed), child, "x", &cx, "y", &cy, nullptr);
  if (cx != x || cy != y) gtk_fixed_move(GTK_FIXED(fixed), child, x, y);
}

// A button is as wide as its picture and a quarter as high: a picture of 100 by 120 gives a button
// of 100 by 30. A picture without a size gives the default ButtonSize.
ButtonSize SizeOf(const char* picture) {
  ImageSlot* slot = LookupSkinImage(picture);
  if (Width(slot) <= 0 || Height(slot) <= 0) return ButtonSize{};
  return ButtonSize{Width(slot), Height(slot) / 4};
}

}  // namespace

ControllerWindow::ControllerWindow(MainWindow* main_window, ImageSlot* skin, VersionSource version)
    : main_window_(main_window),
      skin_(skin),
      version_(std::move(version)),
      metrics_(ComputeLayout(SizeOf("btn_ok"), SizeOf("btn_setting"), SizeOf("btn_cancel"))) {
  GtkWidget* fixed = gtk_fixed_new();
  // GtkFixed has no GDK window by default. With its own it receives the button presses handled
  // below; this must be set before the widget is realized.
  gtk_widget_set_has_window(fixed, TRUE);
  Adopt(fixed);
  gtk_widget_set_size_request(fixed, metrics_.content.width(), metrics_.content.height());
  g_signal_connect(fixed, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(fixed, "show", G_CALLBACK(OnShowHide), this);
  g_signal_connect(fixed, "hide", G_CALLBACK(OnShowHide), this);
  g_signal_connect(fixed, "notify::sensitive", G_CALLBACK(OnSensitive), this);
  SetAccessibleRole(ATK_ROLE_PANEL, "");
  // The content area is a window of its own: a press on it never drags the main window.
  g_signal_connect(fixed, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }), nullptr);
}

ControllerWindow::~ControllerWindow() {
  // This handler sits on the main window's widget, not on one of ours, so it would not go away
  // with this object. It is removed first because destroying a focused child can change the focus,
  // and OnSetFocus would then look at children already gone.
  g_signal_handlers_disconnect_matched(main_window_->window(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       this);
  // Children first, then the popups, then this window (WindowObject's destructor).
  setting_.reset();
  cancel_.reset();
  ok_.reset();
  backdrop_.reset();
  browser_panel_.reset();
  label_.reset();
  close_.reset();
}

void ControllerWindow::PlaceChild(WindowObject& child, const Rect& r) {
  gtk_widget_set_size_request(child.widget(), r.width(), r.height());
  gtk_fixed_put(GTK_FIXED(widget()), child.widget(), r.left, r.top);
}

// The close button and the label are placed in the layer's coordinates, the rest in this widget's
// own. Those two are not shown here: they appear with this window, through OnShowHide.
bool ControllerWindow::Create() {
  GtkWidget* layer = main_window_->layer();
  const LayoutMetrics& m = metrics_;

  close_ = std::make_unique<CloseButton>(id());
  gtk_fixed_put(GTK_FIXED(layer), close_->widget(), m.close_x, m.close_y);

  label_ = std::make_unique<VersionLabel>(version_);
  gtk_widget_set_size_request(label_->widget(), m.version_label.width(), m.version_label.height());
  gtk_fixed_put(GTK_FIXED(layer), label_->widget(), m.version_label.left, m.version_label.top);

  browser_panel_ = std::make_unique<FramedPanel>();
  browser_panel_->SetAccessibleRole(ATK_ROLE_PANEL, "Browser");
  PlaceChild(*browser_panel_, m.notice_panel);
  browser_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Two pixels less than the panel in both directions, so a panel of 400 by 300 holds a slot of
  // 398 by 298. Both layout methods keep to the same difference when they resize the panel.
  gtk_widget_set_size_request(browser_slot_, m.notice_panel.width() - 2, m.notice_panel.height() - 2);
  browser_panel_->Put(browser_slot_, 0, 0);
  gtk_widget_show(browser_slot_);
  browser_panel_->Show();

  backdrop_ = std::make_unique<BackdropPanel>(skin_);
  backdrop_->SetAccessibleRole(ATK_ROLE_FILLER, "");
  PlaceChild(*backdrop_, m.backdrop);
  backdrop_->Show();

  ok_ = std::make_unique<ImageButton>("btn_ok", kCommandOk, "Ok", id());
  PlaceChild(*ok_, m.ok);
  // Nothing in this class enables the button again; that is left to whoever holds ok_button().
  ok_->SetEnabled(false);
  ok_->Show();

  cancel_ = std::make_unique<ImageButton>("btn_cancel", kCommandCancel, "Cancel", id());
  PlaceChild(*cancel_, m.cancel);
  cancel_->Show();

  setting_ = std::make_unique<ImageButton>("btn_setting", kCommandSetting, "Setting", id());
  PlaceChild(*setting_, m.setting);
  setting_->Show();
  // The login layout moves the button away, and ShowNoticeLayout brings it back to this place.
  setting_notice_ = m.setting;
  g_signal_connect(main_window_->window(), "set-focus", G_CALLBACK(OnSetFocus), this);
  return true;
}

LParam ControllerWindow::HandleMessage(uint32_t message, WParam wparam, LParam lparam) {
  if (message == kWmCommand) {
    // Only the low 16 bits are the command: 0x00010064 arrives as 100, kCommandSetting.
    OnCommand(static_cast<int>(wparam & 0xFFFFu));
  } else if (message == kWmSysCommand) {
    return main_window_->HandleMessage(message, wparam, lparam);  // Alt+F4 and the like act on it
  }
  return 0;
}

// An override has to call this version if the observer is still to hear of the command.
void ControllerWindow::OnCommand(int id) {
  if (observer_) observer_(id);
}

void ControllerWindow::Reposition() {
  GtkWidget* layer = main_window_->layer();
  // The companions are children of the main window's layer, so they follow every move by
  // themselves; this only puts back what was moved.
  if (close_) MoveChild(layer, close_->widget(), metrics_.close_x, metrics_.close_y);
  if (label_) {
    MoveChild(layer, label_->widget(), metrics_.version_label.left, metrics_.version_label.top);
  }
  // MoveChild reads the child's position in the layer, so this window must already have been put
  // there, which Create does not do.
  MoveChild(layer, widget(), metrics_.content.left, metrics_.content.top);
}

void ControllerWindow::ShowLoginLayout() {
  // MoveFocus takes the Tab order from this value, so it has to change together with what is
  // shown.
  layout_ = ContentLayout::kLogin;
  backdrop_->Hide();
  ok_->Hide();
  cancel_->Hide();
  const Rect& p = metrics_.login_panel;
  gtk_widget_set_size_request(browser_panel_->widget(), p.width(), p.height());
  gtk_widget_set_size_request(browser_slot_, p.width() - 2, p.height() - 2);
  browser_panel_->Show();
  // Comes after both size requests, so that an override finds the new sizes in place.
  FitBrowser();
  const Rect& s = metrics_.login_setting;
  gtk_fixed_move(GTK_FIXED(widget()), setting_->widget(), s.left, s.top);
  setting_->Show();
}

void ControllerWindow::ShowNoticeLayout() {
  layout_ = ContentLayout::kNotice;
  const Rect& n = metrics_.notice_panel;
  gtk_fixed_move(GTK_FIXED(widget()), browser_panel_->widget(), n.left, n.top);
  gtk_widget_set_size_request(browser_panel_->widget(), n.width(), n.height());
  gtk_widget_set_size_request(browser_slot_, n.width() - 2, n.height() - 2);
  browser_panel_->Show();
  FitBrowser();
  backdrop_->Show();
  ok_->Show();
  cancel_->Show();
  gtk_fixed_move(GTK_FIXED(widget()), setting_->widget(), setting_notice_.left, setting_notice_.top);
  setting_->Show();
}

void ControllerWindow::Enable(bool enabled) { SetEnabled(enabled); }

// Null for a control that does not exist yet. The browser is represented by the box around it,
// since the browser's own widget is put in later and may be absent.
GtkWidget* ControllerWindow::FocusWidget(FocusControl control) const {
  WindowObject* object = nullptr;
  switch (control) {
    case FocusControl::kClose: object = close_.get(); break;
    case FocusControl::kBrowser: return browser_slot_;
    case FocusControl::kOk: object = ok_.get(); break;
    case FocusControl::kSetting: object = setting_.get(); break;
    case FocusControl::kCancel: object = cancel_.get(); break;
  }
  return object != nullptr ? object->widget() : nullptr;
}

bool ControllerWindow::CanFocus(FocusControl control) const {
  GtkWidget* widget = FocusWidget(control);
  // Both GTK tests take the ancestors into account, so a control in a hidden panel or a disabled
  // window is refused as well.
  if (widget == nullptr || !gtk_widget_is_visible(widget) || !gtk_widget_is_sensitive(widget)) {
    return false;
  }
  if (control != FocusControl::kBrowser) return gtk_widget_get_can_focus(widget);
  // The panel's place counts only while a browser in it can take the keys.
  bool any = false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && !any; c = c->next) {
    GtkWidget* child = GTK_WIDGET(c->data);
    any = gtk_widget_is_visible(child) && gtk_widget_is_sensitive(child) && gtk_widget_get_can_focus(child);
  }
  g_list_free(children);
  return any;
}

std::optional<FocusControl> ControllerWindow::FocusedControl() const {
  return FocusedControl(gtk_window_get_focus(GTK_WINDOW(main_window_->window())));
}

std::optional<FocusControl> ControllerWindow::FocusedControl(GtkWidget* focus) const {
  if (focus == nullptr) return std::nullopt;
  for (FocusControl c : {FocusControl::kClose, FocusControl::kBrowser, FocusControl::kOk,
                         FocusControl::kSetting, FocusControl::kCancel}) {
    GtkWidget* widget = FocusWidget(c);
    // The focus may lie deep inside a control, as it does in the browser, so any descendant counts
    // as the control itself.
    if (widget != nullptr && (widget == focus || gtk_widget_is_ancestor(focus, widget))) return c;
  }
  return std::nullopt;
}

void ControllerWindow::NoteTabKey(uint32_t time) {
  // Works only while the focus is still in the page, hence the call before anyone handles the key.
  if (FocusedControl() == FocusControl::kBrowser) page_tab_time_ = time;
}

// One Tab moves the focus once, whichever of the browser's two hand-overs comes first.
void ControllerWindow::OnTab(bool forward, const GdkEventKey* key) {
  // Take a Tab pressed in the page at time 5000, noted by NoteTabKey. If the call without a key
  // comes first, 5000 becomes spent and the focus moves; the key then arrives with time 5000 and
  // is dropped. If the key comes first, it is marked spent and moves the focus, and the call
  // without a key finds the focus outside the page and is ignored.
  const bool in_page = FocusedControl() == FocusControl::kBrowser;
  if (key == nullptr) {
    if (!in_page) return;  // the key moved it already, or GTK's own first focus
    spent_tab_time_ = page_tab_time_;
  } else if (key->time == spent_tab_time_) {
    return;  // the page's key, given back after the focus left the page
  } else if (in_page) {
    spent_tab_time_ = key->time;
  }
  MoveFocus(forward);
}

void ControllerWindow::OnSetFocus(GtkWindow*, GtkWidget* focus, gpointer self) {
  auto* controller = static_cast<ControllerWindow*>(self);
  // Losing the focus must not erase the memory of where it was. Focus on a widget outside the five
  // controls does clear it.
  if (focus == nullptr) return;
  controller->last_focus_ = controller->FocusedControl(focus);
}

void ControllerWindow::MoveFocus(bool forward) {
  std::optional<FocusControl> current = FocusedControl();
  // Falls back only when nothing at all has the focus. If OK is disabled while focused, GTK drops
  // the focus, last_focus_ still says OK, and Tab continues from OK's place in the order.
  if (!current && gtk_window_get_focus(GTK_WINDOW(main_window_->window())) == nullptr) {
    current = last_focus_;
  }
  std::optional<FocusControl> next = NextFocus(FocusOrder(metrics_, layout_), current, forward,
                                               [this](FocusControl c) { return CanFocus(c); });
  if (!next) return;
  // Moved by the keyboard: the ring shows from now on.
  gtk_window_set_focus_visible(GTK_WINDOW(main_window_->window()), TRUE);
  GtkWidget* widget = FocusWidget(*next);
  if (*next != FocusControl::kBrowser) {
    gtk_widget_grab_focus(widget);
    return;
  }
  // The browser enters its page from the side the focus comes from.
  if (!gtk_widget_child_focus(widget, forward ? GTK_DIR_TAB_FORWARD : GTK_DIR_TAB_BACKWARD)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    // If the browser did not accept the focus by direction, its widget is given it directly.
    if (children != nullptr) gtk_widget_grab_focus(GTK_WIDGET(children->data));
    g_list_free(children);
  }
}

gboolean ControllerWindow::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* controller = static_cast<ControllerWindow*>(self);
  const Rect& c = controller->metrics_.content;
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  // Takes the skin from the content area's own offset, so that this window's background continues
  // the main window's picture without a visible edge.
  DrawPart(controller->skin_, cr, Rect{0, 0, w, h}, c.left, c.top, w, h);
  return FALSE;  // the children paint over it
}

void ControllerWindow::OnShowHide(GtkWidget* widget, gpointer self) {
  auto* controller = static_cast<ControllerWindow*>(self);
  // GTK updates the flag before it calls handlers connected to show and hide, so this is already
  // the new state.
  bool shown = gtk_widget_get_visible(widget);
  for (WindowObject* popup : {static_cast<WindowObject*>(controller->close_.get()),
                              static_cast<WindowObject*>(controller->label_.get())}) {
    // The signals are connected in the constructor, before Create makes these two.
    if (popup == nullptr) continue;
    if (shown) {
      popup->Show();
    } else {
      popup->Hide();
    }
  }
  if (shown) controller->Reposition();
}

void ControllerWindow::OnSensitive(GObject*, GParamSpec*, gpointer self) {
  auto* controller = static_cast<ControllerWindow*>(self);
  // The buttons inside this widget become insensitive with it through GTK; the close button has
  // another parent and has to be told.
  if (controller->close_) controller->close_->SetEnabled(controller->IsEnabled());
}

}  // namespace brimvale::ui
