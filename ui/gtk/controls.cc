/*
 * Draws the controls of a skinned GTK window and turns their raw events into commands. A
 * constructor adopts one widget and connects static handlers that get their object back through
 * the user-data pointer, so Adopt must run before anything else uses the widget. Button events
 * feed a ButtonInput, whose answers decide on repaints and clicks, and painting reads that same
 * state. The progress bar hands its messages to a model, carries out the effects the model reports
 * and paints from it. The progress panel passes calls from other threads to the UI thread as
 * posted messages.
 */
#include "ui/gtk/controls.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>

#include "core/app_context.h"
#include "core/utf8.h"
#include "ui/gtk/shared.h"

namespace brimvale::ui {
namespace {

constexpr int kFallbackButtonWidth = 96;
constexpr int kFallbackButtonHeight = 24;
constexpr int kCloseCommand = 8;

ButtonInput MakeButtonInput() {
  // These values stand when there is no default GtkSettings, as without a display.
  gint ms = 400, distance = 5;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-double-click-time", &ms, "gtk-double-click-distance", &distance, nullptr);
  }
  return ButtonInput(static_cast<uint32_t>(ms), distance);
}

GtkWidget* NewFixedWithWindow() {
  GtkWidget* fixed = gtk_fixed_new();
  // A GtkFixed has no GdkWindow by default; with its own it can receive the button presses its
  // owner connects to.
  gtk_widget_set_has_window(fixed, TRUE);
  return fixed;
}

// Offset of widget inside its top-level window (the picture's coordinates).
bool OffsetInToplevel(GtkWidget* widget, int* x, int* y) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  // GTK returns the widget itself when it has no parent, so equality means there is no enclosing
  // window to measure against.
  if (top == nullptr || top == widget) return false;
  return gtk_widget_translate_coordinates(widget, top, 0, 0, x, y);
}

}  // namespace

// ---- WindowObject -------------------------------------------------------------------------

WindowObject::~WindowObject() {
  // The widget is null if Adopt never ran. Handlers go first, since destroying the widget emits
  // signals and the derived part of this object is already gone. The reference taken in Adopt
  // keeps the pointer valid through gtk_widget_destroy and is dropped last.
  if (widget_ != nullptr) {
    g_signal_handlers_disconnect_matched(widget_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
  }
}

void WindowObject::Adopt(GtkWidget* widget) {
  // A new widget carries a floating reference; sinking it makes this object an owner, so removal
  // from a container does not free the widget.
  widget_ = GTK_WIDGET(g_object_ref_sink(widget));
  ApplySharedWindowClass(widget_);
}

void WindowObject::Show() { gtk_widget_show(widget_); }
void WindowObject::Hide() { gtk_widget_hide(widget_); }
bool WindowObject::IsVisible() const { return gtk_widget_get_visible(widget_); }
void WindowObject::SetEnabled(bool enabled) { gtk_widget_set_sensitive(widget_, enabled); }
bool WindowObject::IsEnabled() const { return gtk_widget_get_sensitive(widget_); }
// Only queues a redraw, so several calls before the next frame end in one paint.
void WindowObject::Invalidate() { gtk_widget_queue_draw(widget_); }
void WindowObject::SetAccessibleRole(AtkRole role, const std::string& name) {
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  ui::SetAccessibleRole(widget_, role, name);
}

// ---- ImageButton --------------------------------------------------------------------------

ImageButton::ImageButton(const std::string& image_name, int command_id, std::string text,
                         TargetId command_target)
    : image_(LookupSkinImage(image_name)),
      command_id_(command_id),
      command_target_(command_target),
      input_(MakeButtonInput()) {
  Adopt(gtk_drawing_area_new());
  // Set before SetAccessibleRole below, which takes the window text as the accessible name.
  SetWindowText(std::move(text));
  gtk_widget_set_size_request(widget(), StateWidth(), StateHeight());
  g_signal_connect(widget(), "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(widget(), "button-press-event", G_CALLBACK(OnButton), this);
  g_signal_connect(widget(), "button-release-event", G_CALLBACK(OnButton), this);
  g_signal_connect(widget(), "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(widget(), "enter-notify-event", G_CALLBACK(OnCrossing), this);
  g_signal_connect(widget(), "leave-notify-event", G_CALLBACK(OnCrossing), this);
  g_signal_connect(widget(), "state-flags-changed", G_CALLBACK(OnSensitivity), this);
  gtk_widget_set_can_focus(widget(), TRUE);
  gtk_widget_add_events(widget(), GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(widget(), "key-press-event", G_CALLBACK(OnKey), this);
  g_signal_connect(widget(), "key-release-event", G_CALLBACK(OnKey), this);
  g_signal_connect(widget(), "focus-in-event", G_CALLBACK(OnFocusChange), this);
  g_signal_connect(widget(), "focus-out-event", G_CALLBACK(OnFocusChange), this);
  SetAccessibleRole(ATK_ROLE_PUSH_BUTTON, window_text());
}

ImageButton::~ImageButton() = default;

int ImageButton::StateWidth() const { return image_ != nullptr ? Width(image_) : kFallbackButtonWidth; }

int ImageButton::StateHeight() const {
  // The four states are stacked from top to bottom, so a strip 96 pixels high gives 24 for each.
  // The division drops any remainder: 98 also gives 24.
  return image_ != nullptr ? Height(image_) / 4 : kFallbackButtonHeight;
}

void ImageButton::OnClick() {
  // Zero means no target. IsTarget is asked at click time because the target may have gone since
  // construction.
  if (command_target_ != 0 && IsTarget(command_target_)) {
    SendMessage(command_target_, kWmCommand, static_cast<WParam>(command_id_), 0);
  }
}

bool ImageButton::Contains(double x, double y) const {
  return x >= 0 && y >= 0 && x < gtk_widget_get_allocated_width(widget()) &&
         y < gtk_widget_get_allocated_height(widget());
}

void ImageButton::PaintFace(cairo_t* cr) {
  int w = gtk_widget_get_allocated_width(widget());
  int h = gtk_widget_get_allocated_height(widget());
  // Disabled wins over pressed, and pressed over hover. The number is also the row in the strip:
  // with h = 24, a pressed button reads its picture from y = 48. The rows match the strip only
  // while the allocated height equals StateHeight, which the constructor requests.
  int state = !IsEnabled() ? 3 : input_.pressed() ? 2 : input_.hover() ? 1 : 0;
  Rect client{0, 0, w, h};
  // DrawPart's false result selects the plain face, so the button still shows something without
  // its picture.
  if (!DrawPart(image_, cr, client, 0, h * state, w, h)) PaintFallbackFace(cr, state, w, h);
  if (gtk_widget_has_visible_focus(widget())) PaintFocusRing(cr, w, h);
}

void ImageButton::OutlinePath(cairo_t* cr, double inset, int w, int h) const {
  cairo_new_sub_path(cr);
  // The inset applies to both sides: 3.5 on a 96 x 24 button gives a rectangle of 89 x 17.
  cairo_rectangle(cr, inset, inset, w - 2 * inset, h - 2 * inset);
}

// The skin's gold over a dark line inside it: the pair shows on the light hover face as on
// the dark pressed one, and keeps clear of the picture's own rim.
void ImageButton::PaintFocusRing(cairo_t* cr, int w, int h) {
  cairo_save(cr);
  cairo_set_line_width(cr, 1.0);
  SetSourceColour(cr, kBackgroundColour);
  // With a line one pixel wide, an inset of 4.5 fills exactly the pixels from 4 to 5, and 3.5
  // those from 3 to 4. The two rings therefore touch without overlapping or blurring.
  OutlinePath(cr, 4.5, w, h);
  cairo_stroke(cr);
  SetSourceColour(cr, kPanelTextColour);
  OutlinePath(cr, 3.5, w, h);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// No picture: a plain push button with the window text.
void ImageButton::PaintFallbackFace(cairo_t* cr, int state, int w, int h) {
  GtkStyleContext* style = gtk_widget_get_style_context(widget());
  // Saved and restored so that the button class and the state set for this paint do not stay on
  // the widget's style context.
  gtk_style_context_save(style);
  gtk_style_context_add_class(style, GTK_STYLE_CLASS_BUTTON);
  GtkStateFlags flags = state == 3   ? GTK_STATE_FLAG_INSENSITIVE
                        : state == 2 ? GTK_STATE_FLAG_ACTIVE
                        : state == 1 ? GTK_STATE_FLAG_PRELIGHT
                                     : GTK_STATE_FLAG_NORMAL;
  gtk_style_context_set_state(style, flags);
  gtk_render_background(style, cr, 0, 0, w, h);
  gtk_render_frame(style, cr, 0, 0, w, h);
  gtk_style_context_restore(style);
  if (!window_text().empty()) {
    std::string text(Utf8Prefix(window_text(), 128));  // characters, never part of one
    cairo_set_source_rgb(cr, state == 3 ? 0.5 : 0.0, state == 3 ? 0.5 : 0.0, state == 3 ? 0.5 : 0.0);
    DrawCentredText(cr, text.c_str(), NormalFont(), 0, 0, w, h);
  }
}

gboolean ImageButton::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  static_cast<ImageButton*>(self)->PaintFace(cr);
  // TRUE ends the draw emission here, so no default drawing runs over the face.
  return TRUE;
}

gboolean ImageButton::OnKey(GtkWidget* widget, GdkEventKey* event, gpointer self) {
  auto* button = static_cast<ImageButton*>(self);
  ActivationKey key;
  // Keypad and ISO variants count as the same key, so ButtonInput knows only two. Other keys
  // return FALSE and travel on, which keeps Tab navigation working.
  switch (event->keyval) {
    case GDK_KEY_space:
    case GDK_KEY_KP_Space: key = ActivationKey::kSpace; break;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: key = ActivationKey::kEnter; break;
    default: return FALSE;
  }
  if (event->type == GDK_KEY_PRESS) {
    // With a modifier the key is a shortcut of someone else's, not a click.
    constexpr guint kShortcut = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
    if ((event->state & kShortcut) != 0 || !gtk_widget_is_sensitive(widget)) return FALSE;
    // KeyDown tells whether the look changed. The event is consumed either way, so auto-repeat of
    // a held key does not reach other handlers.
    if (button->input_.KeyDown(key)) button->Invalidate();
    return TRUE;
  }
  bool click = false;
  if (button->input_.KeyUp(key, &click)) button->Invalidate();
  // Sensitivity is asked again because it may have changed between press and release. The repaint
  // is queued before OnClick, and the button is not used after it. A release that makes no click
  // travels on.
  if (click && gtk_widget_is_sensitive(widget)) button->OnClick();
  return click ? TRUE : FALSE;
}

gboolean ImageButton::OnFocusChange(GtkWidget*, GdkEventFocus* event, gpointer self) {
  auto* button = static_cast<ImageButton*>(self);
  // Once focus is lost, the release of a held key goes to another widget, so the key state must be
  // dropped here.
  if (!event->in) button->input_.Blur();
  button->Invalidate();  // the ring comes or goes
  return FALSE;
}

gboolean ImageButton::OnButton(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* button = static_cast<ImageButton*>(self);
  // Other mouse buttons do nothing but are still consumed, so they do not reach the parent.
  if (event->button != 1) return TRUE;
  if (event->type == GDK_BUTTON_PRESS) {
    // A press outside the button's outline is passed on to the parent, which matters for shapes
    // smaller than the rectangle.
    if (!button->Contains(event->x, event->y)) return FALSE;
    if (button->input_.Press(event->time, static_cast<int>(event->x), static_cast<int>(event->y))) {
      button->Invalidate();
    }
  } else if (event->type == GDK_BUTTON_RELEASE) {
    bool click = false;
    // GDK's implicit grab delivers the release here even when the pointer has left the button, so
    // the position must be tested again. Release reports the need to repaint through its result
    // and the click through the flag.
    if (button->input_.Release(button->Contains(event->x, event->y), &click)) {
      button->Invalidate();
    }
    if (click) button->OnClick();
  }
  // GDK's own double and triple presses carry nothing the rule needs.
  return TRUE;
}

gboolean ImageButton::OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
  auto* button = static_cast<ImageButton*>(self);
  if (button->input_.Move(button->Contains(event->x, event->y))) button->Invalidate();
  return TRUE;
}

gboolean ImageButton::OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer self) {
  auto* button = static_cast<ImageButton*>(self);
  // The pointer went between the button's window and a child window of it, so it has not really
  // entered or left.
  if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  // Entering is a move over the button: a pointer that jumps onto it (or stops on its edge)
  // sends no motion inside it, and the face must still show the hover.
  bool changed = event->type == GDK_ENTER_NOTIFY ? button->input_.Move(button->Contains(event->x, event->y))
                                                 : button->input_.Leave();
  if (changed) button->Invalidate();
  return FALSE;
}

void ImageButton::OnSensitivity(GtkWidget* widget, GtkStateFlags, gpointer self) {
  auto* button = static_cast<ImageButton*>(self);
  // The press that opened a dialog must not make the first press after it a double click.
  if (!gtk_widget_is_sensitive(widget)) button->input_.Reset();
  button->Invalidate();
}

// ---- CloseButton --------------------------------------------------------------------------

CloseButton::CloseButton(TargetId controller) : ImageButton("close", kCloseCommand, "Close", controller) {
  // The input shape depends on the size, so it is rebuilt at each allocation. The base constructor
  // has already adopted the widget.
  g_signal_connect(widget(), "size-allocate", G_CALLBACK(OnSizeAllocate), this);
}

void CloseButton::OnClick() {
  // Posts the command where the base class sends it, and tests only that a target was given.
  if (command_target() != 0) PostMessage(command_target(), kWmCommand, kCloseCommand, 0);
}

void CloseButton::OutlinePath(cairo_t* cr, double inset, int w, int h) const {
  const double rx = w / 2.0 - inset, ry = h / 2.0 - inset;
  // A button too small for the inset gets no outline; scaling by zero would also put the cairo
  // context into an error state.
  if (rx <= 0 || ry <= 0) return;
  // Without a new sub-path, cairo_arc would draw a line from any current point to the start of the
  // ellipse.
  cairo_new_sub_path(cr);
  cairo_save(cr);
  cairo_translate(cr, w / 2.0, h / 2.0);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);  // the line keeps its width: the scale shaped only the path
}

bool CloseButton::Contains(double x, double y) const {
  double w = gtk_widget_get_allocated_width(widget());
  double h = gtk_widget_get_allocated_height(widget());
  // Keeps the divisions below from dividing by zero.
  if (w <= 0 || h <= 0) return false;
  // Maps the pixel's centre, hence the 0.5, onto a unit circle. On a 20 x 20 button the corner (0,
  // 0) gives -0.95 twice, a sum of 1.805, and lies outside; (10, 0) gives 0.05 and -0.95, a sum of
  // 0.905, and lies inside.
  double dx = (x + 0.5 - w / 2.0) / (w / 2.0);
  double dy = (y + 0.5 - h / 2.0) / (h / 2.0);
  return dx * dx + dy * dy <= 1.0;
}

void CloseButton::OnSizeAllocate(GtkWidget*, GdkRectangle*, gpointer self) {
  static_cast<CloseButton*>(self)->ApplyShape();
}

// The elliptic input region of the button's rectangle, one span per row.
void CloseButton::ApplyShape() {
  int w = gtk_widget_get_allocated_width(widget());
  int h = gtk_widget_get_allocated_height(widget());
  if (w <= 0 || h <= 0) return;
  cairo_region_t* region = cairo_region_create();
  for (int y = 0; y < h; ++y) {
    int x0 = -1, x1 = -1;
    for (int x = 0; x < w; ++x) {
      // The same test as for presses, so the input region and the click area agree. An ellipse has
      // no gaps within a row, so the first and last hits describe it fully: row 0 of a 20 x 20
      // button runs from x = 7 to 12, a span 6 wide.
      if (Contains(x, y)) {
        if (x0 < 0) x0 = x;
        x1 = x;
      }
    }
    if (x0 >= 0) {
      cairo_rectangle_int_t span{x0, y, x1 - x0 + 1, 1};
      cairo_region_union_rectangle(region, &span);
    }
  }
  // GTK keeps its own copy of the region, so ours is destroyed right after.
  gtk_widget_input_shape_combine_region(widget(), region);
  cairo_region_destroy(region);
}

// ---- FramedPanel --------------------------------------------------------------------------

FramedPanel::FramedPanel() {
  Adopt(NewFixedWithWindow());
  g_signal_connect(widget(), "draw", G_CALLBACK(OnDraw), this);
  // Presses on the panel are its own; they never drag the main window.
  g_signal_connect(widget(), "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }), nullptr);
}

void FramedPanel::Put(GtkWidget* child, int x, int y) {
  // The offset skips the frame line: client (0, 0) is widget (1, 1). Move must add the same
  // offset.
  gtk_fixed_put(GTK_FIXED(widget()), child, x + 1, y + 1);
}

void FramedPanel::Move(GtkWidget* child, int x, int y) {
  gtk_fixed_move(GTK_FIXED(widget()), child, x + 1, y + 1);
}

void FramedPanel::PaintClient(cairo_t* cr, int w, int h) {
  SetSourceColour(cr, kBackgroundColour);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
}

gboolean FramedPanel::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  SetSourceColour(cr, kBackgroundColour);
  cairo_paint(cr);
  SetSourceColour(cr, kFrameColour);
  cairo_set_line_width(cr, 1.0);
  // The half-pixel offsets centre the line on the outermost pixels. A 100 x 50 panel gets its
  // frame on columns 0 and 99 and leaves a client area of 98 x 48.
  cairo_rectangle(cr, 0.5, 0.5, w - 1.0, h - 1.0);
  cairo_stroke(cr);
  if (w > 2 && h > 2) {
    // PaintClient sees its own origin and cannot paint over the frame; the restore removes both
    // clip and shift before the children are drawn.
    cairo_save(cr);
    cairo_rectangle(cr, 1, 1, w - 2, h - 2);
    cairo_clip(cr);
    cairo_translate(cr, 1, 1);
    static_cast<FramedPanel*>(self)->PaintClient(cr, w - 2, h - 2);
    cairo_restore(cr);
  }
  return FALSE;  // the children paint after
}

// ---- BackdropPanel ------------------------------------------------------------------------

BackdropPanel::BackdropPanel(ImageSlot* main_image) : main_image_(main_image) {
  Adopt(NewFixedWithWindow());
  g_signal_connect(widget(), "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(widget(), "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }), nullptr);
}

void BackdropPanel::Put(GtkWidget* child, int x, int y) { gtk_fixed_put(GTK_FIXED(widget()), child, x, y); }

gboolean BackdropPanel::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  int x = 0, y = 0;
  // Without an enclosing window there is no position in the picture, so nothing is painted; FALSE
  // still lets the children draw.
  if (!OffsetInToplevel(widget, &x, &y)) return FALSE;
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  // The panel's offset in the window serves as the source position, so the piece lines up only if
  // the window shows the picture unscaled from its top left corner.
  DrawPart(static_cast<BackdropPanel*>(self)->main_image_, cr, Rect{0, 0, w, h}, x, y, w, h);
  return FALSE;
}

// ---- VersionLabel -------------------------------------------------------------------------

VersionLabel::VersionLabel(VersionSource source) : source_(std::move(source)) {
  Adopt(gtk_drawing_area_new());
  SetWindowText("Client Version");
  // Reads source_, since the parameter has been moved from. An empty source gives 0.0.0.0.
  SetAccessibleRole(ATK_ROLE_LABEL, Text(source_ ? source_() : FileVersionFields{}));
  g_signal_connect(widget(), "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(widget(), "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }), nullptr);
}

FileVersionFields ReadVersionFields(const std::string& path) {
  uint32_t packed = 0;
  FileVersionFields v;
  if (!ReadFileVersion(path, &packed)) return v;
  // One byte for each field, highest first: 0x01020304 becomes 1.2.3.4.
  v.major = packed >> 24;
  v.minor = (packed >> 16) & 0xFFu;
  v.build = (packed >> 8) & 0xFFu;
  v.revision = packed & 0xFFu;
  return v;
}

FileVersionFields LauncherFileVersion() { return ReadVersionFields(GetAppContext().module_path); }

std::string VersionLabel::Text(const FileVersionFields& v) {
  char text[64];
  // The masks limit a field to 255, so 300 shows as 44 and the longest result, 15 characters, fits
  // the buffer.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", v.major & 0xFFu, v.minor & 0xFFu, v.build & 0xFFu,
                v.revision & 0xFFu);
  return std::string(text) + " (Zem 专用版)";
}

gboolean VersionLabel::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* label = static_cast<VersionLabel*>(self);
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  SetSourceColour(cr, kLabelColour);
  cairo_paint(cr);
  std::string text = Text(label->source_ ? label->source_() : FileVersionFields{});
  // The name is refreshed from the same text that is painted, so what is read out matches what is
  // seen.
  SetAccessibleName(widget, text);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // The black copy, one pixel right and down, is a shadow and must be drawn before the text that
  // covers it.
  DrawCentredText(cr, text.c_str(), NormalFont(), 1, 1, w, h);
  SetSourceColour(cr, kLabelTextColour);
  DrawCentredText(cr, text.c_str(), NormalFont(), 0, 0, w, h);
  return TRUE;
}

// ---- SkinProgressBar ----------------------------------------------------------------------

SkinProgressBar::SkinProgressBar()
    : box_(LookupSkinImage("progress_box")), bar_(LookupSkinImage("progress_bar")) {
  // The callback captures this object, which is why the destructor has to clear it.
  Adopt(NewValueArea([this] { return AccessibleNow(); }));
  SetAccessibleRole(ATK_ROLE_PROGRESS_BAR, "Progress");
  g_signal_connect(widget(), "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(widget(), "size-allocate", G_CALLBACK(OnSizeAllocate), this);
}

SkinProgressBar::~SkinProgressBar() {
  ClearValueSource(widget());  // whoever still holds the widget reads no value of a gone bar
  if (back_buffer_ != nullptr) cairo_surface_destroy(back_buffer_);
}

AccessibleValue SkinProgressBar::AccessibleNow() const {
  AccessibleValue v;
  v.minimum = model_.minimum();
  v.maximum = model_.maximum();
  v.current = model_.position();
  // The percentage as the face shows it; a copy, since laying out can move the marquee.
  ProgressBarModel shown = model_;
  // The text is given only while the marquee offset is negative. The sizes passed here are
  // placeholders, as only the text of the layout is used.
  if (shown.marquee_offset() < 0) v.text = shown.Layout(100, 0).text;
  return v;
}

int SkinProgressBar::PreferredHeight() const {
  int h = Height(box_);
  return h > 0 ? h : 20;
}

LParam SkinProgressBar::HandleMessage(uint32_t message, WParam wparam, LParam lparam) {
  ProgressBarModel::Effect effect;
  bool handled = false;
  LParam result = model_.Handle(message, wparam, lparam, &effect, &handled);
  // Killed before it is started: both calls use one id, so the reverse order would stop a timer
  // just set.
  if (effect.kill_timer) KillTimer(kMarqueeTimerId);
  // Without the timer the bar stands still; the download goes on.
  if (effect.start_timer_ms > 0) (void)SetTimer(kMarqueeTimerId, effect.start_timer_ms);
  if (effect.repaint) Invalidate();
  // Only a new position is news: the marquee repaints ten times a second without one.
  if (model_.position() != told_position_) {
    told_position_ = model_.position();
    NotifyValueChanged(widget());
  }
  return result;
}

void SkinProgressBar::Paint(cairo_t* cr, int w, int h) {
  SetSourceColour(cr, kBackgroundColour);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  int bw = Width(box_), bh = Height(box_);
  // The trough is drawn as two end caps 8 pixels wide and a middle stretched between them. The
  // picture must be wider than 16 to have a middle, and the widget at least 16 wide so the caps do
  // not overlap. With w = 200 and a 40-pixel picture, its 24 middle columns fill 8 to 192.
  if (bw > 16 && bh > 0 && w >= 16) {
    DrawPart(box_, cr, Rect{0, 0, 8, h}, 0, 0, 8, bh);
    DrawPart(box_, cr, Rect{w - 8, 0, w, h}, bw - 8, 0, 8, bh);
    DrawPart(box_, cr, Rect{8, 0, w - 8, h}, 8, 0, bw - 16, bh);
  }
  // Works on the live model and not on a copy, so whatever the layout moves stays moved for the
  // next paint.
  ProgressBarModel::Fill fill = model_.Layout(w, Width(bar_));
  if (fill.visible && fill.x1 > fill.x0) {
    DrawPart(bar_, cr, Rect{fill.x0, 5, fill.x1, 19}, 0, 0, Width(bar_), Height(bar_));
  }
  if (!fill.text.empty() && w > 16 && h > 10) {
    SetSourceColour(cr, kPercentTextColour);
    DrawCentredText(cr, fill.text.c_str(), NormalFont(), 8, 5, w - 16, h - 10);
  }
}

gboolean SkinProgressBar::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* bar = static_cast<SkinProgressBar*>(self);
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  // The buffer is used only when it fits the current size; otherwise the bar is painted directly.
  if (bar->back_buffer_ != nullptr && bar->buffer_w_ == w && bar->buffer_h_ == h) {
    cairo_t* buffer = cairo_create(bar->back_buffer_);
    bar->Paint(buffer, w, h);
    cairo_destroy(buffer);
    cairo_set_source_surface(cr, bar->back_buffer_, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
  } else {
    bar->Paint(cr, w, h);
  }
  return TRUE;
}

void SkinProgressBar::OnSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* bar = static_cast<SkinProgressBar*>(self);
  if (bar->back_buffer_ != nullptr && bar->buffer_w_ == allocation->width &&
      bar->buffer_h_ == allocation->height) {
    return;
  }
  if (bar->back_buffer_ != nullptr) cairo_surface_destroy(bar->back_buffer_);
  // Cleared before the early return, so an empty allocation leaves no pointer to the destroyed
  // surface; OnDraw tests the pointer before the remembered size.
  bar->back_buffer_ = nullptr;
  if (allocation->width <= 0 || allocation->height <= 0) return;
  bar->back_buffer_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, allocation->width, allocation->height);
  bar->buffer_w_ = allocation->width;
  bar->buffer_h_ = allocation->height;
}

// ---- ProgressPanel ------------------------------------------------------------------------

namespace {
constexpr uint32_t kWmSetText = 0x000C;
constexpr uint32_t kShowBarMessage = kWmUser + 200;  // the panel's own: show the bar
}  // namespace

// The constructing thread is taken as the UI thread, and OnUiThread compares against it from then
// on.
ProgressPanel::ProgressPanel() : ui_thread_(std::this_thread::get_id()) {
  SetAccessibleRole(ATK_ROLE_STATUSBAR, "");
  Put(bar_.widget(), 0, 0);
  gtk_widget_set_size_request(bar_.widget(), 0, 0);
  bar_.Show();
}

bool ProgressPanel::OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

void ProgressPanel::ShowBar() {
  if (OnUiThread()) {
    bar_.Show();
  } else {
    PostMessage(id(), kShowBarMessage, 0, 0);
  }
}

void ProgressPanel::SetText(const std::string& text) {
  if (!OnUiThread()) {
    // The message owns a copy of the text, so the caller's string may go at once. HandleMessage
    // calls SetText again on the UI thread, where it takes the path below.
    PostObject(id(), kWmSetText, 0, std::make_unique<std::string>(text));
    return;
  }
  SetWindowText(text);
  SetAccessibleName(widget(), text);
  Invalidate();
}

void ProgressPanel::SetPosition(int position) {
  ShowBar();
  // Posted even from the UI thread, to the bar's own target and not the panel's. The cast through
  // intptr_t extends the sign, so a negative position survives the widening.
  PostMessage(bar_.id(), kPbmSetPos, static_cast<WParam>(static_cast<intptr_t>(position)), 0);
}

void ProgressPanel::SetMarquee(bool on) {
  ShowBar();
  PostMessage(bar_.id(), kPbmSetMarquee, on ? 1 : 0, 100);
}

LParam ProgressPanel::HandleMessage(uint32_t message, WParam, LParam lparam) {
  if (message == kWmSetText) {
    // Takes over the string that SetText posted; it is freed when this block ends.
    std::unique_ptr<std::string> text = TakePayload<std::string>(lparam);
    SetText(*text);
  } else if (message == kShowBarMessage) {
    bar_.Show();
  }
  return 0;
}

void ProgressPanel::FillBackdrop(BackdropPanel& backdrop) {
  int w = 0, h = 0;
  // Reads the requested size, not the allocated one, so it works before the first layout. The
  // backdrop must already have a size request, since GTK reports -1 for an unset one. Call this
  // once: gtk_fixed_put accepts only a widget without a parent.
  gtk_widget_get_size_request(backdrop.widget(), &w, &h);
  SetSize(w, h);
  backdrop.Put(widget(), 0, 0);
  Show();
}

void ProgressPanel::SetSize(int w, int h) {
  gtk_widget_set_size_request(widget(), w, h);
  const int cw = w - 2, ch = h - 2;  // the client area inside the frame
  const int bar_h = bar_.PreferredHeight();
  // For a 300 x 100 panel and a bar 20 high, the client area is 298 x 98. The bar then sits at
  // (52, 70) and is 238 wide, ending at 290 and 90, which leaves 8 pixels on both sides.
  Move(bar_.widget(), 52, ch - bar_h - 8);
  // Held at zero because GTK takes -1 as unset and rejects anything lower.
  gtk_widget_set_size_request(bar_.widget(), cw - 60 > 0 ? cw - 60 : 0, bar_h);
}

void ProgressPanel::PaintClient(cairo_t* cr, int w, int h) {
  FramedPanel::PaintClient(cr, w, h);
  // Also keeps the layout width positive, as Pango reads -1 as no width limit.
  if (window_text().empty() || w <= 16 || h <= 8) return;
  std::string text = window_text();
  // Limits the layout work by characters, not bytes: the cut falls on a character boundary, so
  // 1024 characters of three bytes keep 3072 bytes. The text must be valid UTF-8.
  if (g_utf8_strlen(text.c_str(), -1) > 1024) {
    text = std::string(text.c_str(), g_utf8_offset_to_pointer(text.c_str(), 1024) - text.c_str());
  }
  g_autoptr(PangoLayout) layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, LargeFont());
  pango_layout_set_text(layout, text.c_str(), -1);
  pango_layout_set_width(layout, (w - 16) * PANGO_SCALE);
  pango_layout_set_height(layout, -1);  // each line of the text stays one line
  // A long line keeps its start and its end: a path's file name and the reason after it.
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
  pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
  cairo_save(cr);
  // Lines beyond the panel's height are cut off here, 4 pixels from the edge of the client area.
  cairo_rectangle(cr, 8, 4, w - 16, h - 8);
  cairo_clip(cr);
  SetSourceColour(cr, kPanelTextColour);
  cairo_move_to(cr, 8, 4);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

}  // namespace brimvale::ui
