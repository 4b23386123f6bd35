// The launcher's self-drawn controls. Each object owns its widget and is destroyed after it;
// every control lives on the UI thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <thread>

#include "core/message_loop.h"
#include "ui/button_input.h"
#include "ui/gtk/accessible.h"
#include "ui/progress_model.h"
#include "ui/gtk/skin.h"

namespace brimvale::ui {

// The base of every control: one widget, owned.
class WindowObject {
 public:
  virtual ~WindowObject();
  WindowObject(const WindowObject&) = delete;
  WindowObject& operator=(const WindowObject&) = delete;

  GtkWidget* widget() const { return widget_; }
  void Show();
  void Hide();
  bool IsVisible() const;
  void SetEnabled(bool enabled);
  bool IsEnabled() const;  // the control's own flag, whatever its parents are
  void Invalidate();
  // The window text (a button's fallback face, the panel's status line).
  void SetWindowText(std::string text) { text_ = std::move(text); }
  const std::string& window_text() const { return text_; }
  // What assistive technology calls the control and what it takes it for.
  void SetAccessibleRole(AtkRole role, const std::string& name);

 protected:
  WindowObject() = default;
  // Takes ownership of widget and gives it the shared class behaviour.
  void Adopt(GtkWidget* widget);

 private:
  GtkWidget* widget_ = nullptr;
  std::string text_;
};

// A four-state push button drawn from a picture strip (normal, hover, pressed, disabled).
// It takes the keyboard focus (shown by a ring in the skin's gold) and clicks from the keyboard
// with Space or Enter. For assistive technology it is a push button named by its text.
class ImageButton : public WindowObject {
 public:
  // command_target receives WM_COMMAND(command_id, 0) on a click.
  ImageButton(const std::string& image_name, int command_id, std::string text, TargetId command_target);
  ~ImageButton() override;

  int command_id() const { return command_id_; }
  ImageSlot* image() const { return image_; }
  const ButtonInput& input() const { return input_; }
  // Size of one state of the strip; the fallback 96 x 24 when the picture is missing.
  int StateWidth() const;
  int StateHeight() const;

 protected:
  virtual void OnClick();
  virtual void PaintFace(cairo_t* cr);
  // Whether a point of the client area belongs to the button.
  virtual bool Contains(double x, double y) const;
  // Adds the button's outline, inset pixels inside its w x h client area, to cr's path.
  virtual void OutlinePath(cairo_t* cr, double inset, int w, int h) const;
  TargetId command_target() const { return command_target_; }

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean OnFocusChange(GtkWidget*, GdkEventFocus* event, gpointer self);
  void PaintFocusRing(cairo_t* cr, int w, int h);
  void PaintFallbackFace(cairo_t* cr, int state, int w, int h);
  static gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean OnCrossing(GtkWidget*, GdkEventCrossing* event, gpointer self);
  static void OnSensitivity(GtkWidget*, GtkStateFlags, gpointer self);

  ImageSlot* image_;
  int command_id_;
  TargetId command_target_;
  ButtonInput input_;
};

// The round close button: posts WM_COMMAND(8, 0) to the controller window; only the ellipse of
// its rectangle takes the mouse.
class CloseButton : public ImageButton {
 public:
  explicit CloseButton(TargetId controller);

 protected:
  void OnClick() override;
  bool Contains(double x, double y) const override;
  void OutlinePath(cairo_t* cr, double inset, int w, int h) const override;

 private:
  static void OnSizeAllocate(GtkWidget*, GdkRectangle*, gpointer self);
  void ApplyShape();
};

// A panel with a one-pixel frame line over the background colour; children are placed in its
// client coordinates (inside the frame).
class FramedPanel : public WindowObject {
 public:
  FramedPanel();
  void Put(GtkWidget* child, int x, int y);
  void Move(GtkWidget* child, int x, int y);

 protected:
  // Paints the client area (inside the frame); the default fills it with the background.
  virtual void PaintClient(cairo_t* cr, int w, int h);

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
};

// Shows the piece of "main" that lies under it, so that it is invisible against the picture.
class BackdropPanel : public WindowObject {
 public:
  explicit BackdropPanel(ImageSlot* main_image);
  void Put(GtkWidget* child, int x, int y);

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  ImageSlot* main_image_;
};

// Where the label finds the launcher's version: the four fields of its version record.
struct FileVersionFields {
  uint32_t major = 0, minor = 0, build = 0, revision = 0;
};
using VersionSource = std::function<FileVersionFields()>;

// The version record of the executable at path; all zero when it has none.
FileVersionFields ReadVersionFields(const std::string& path);
// The running launcher's own version (its module path from the application context).
FileVersionFields LauncherFileVersion();

// The launcher's version, "a.b.c.d (Zem 专用版)", in silver on the label colour. The version
// is asked for again at every paint.
class VersionLabel : public WindowObject {
 public:
  explicit VersionLabel(VersionSource source);
  // Each field shown as its low 8 bits.
  static std::string Text(const FileVersionFields& version);

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  VersionSource source_;
};

// The picture progress bar. Speaks the progress-bar messages through the message layer
// (its target) and paints through a back buffer. Assistive technology reads its position.
class SkinProgressBar : public WindowObject, public MessageTarget {
 public:
  SkinProgressBar();
  ~SkinProgressBar() override;

  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override;
  const ProgressBarModel& model() const { return model_; }
  // Paints the bar as it is now into cr, w x h (what the window shows).
  void Paint(cairo_t* cr, int w, int h);
  // Height of the trough picture; 20 when it is missing.
  int PreferredHeight() const;

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static void OnSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer self);
  AccessibleValue AccessibleNow() const;

  ProgressBarModel model_;
  int32_t told_position_ = 0;  // the position assistive technology was last told
  ImageSlot* box_;
  ImageSlot* bar_;
  cairo_surface_t* back_buffer_ = nullptr;
  int buffer_w_ = 0, buffer_h_ = 0;
};

// A framed panel with a status text and a progress bar along its bottom (a status bar named by
// its text for assistive technology). Created and
// destroyed on the UI thread; SetText, SetPosition and SetMarquee may be called from any
// thread (off the UI thread they are carried out there, in order).
class ProgressPanel : public FramedPanel, public MessageTarget {
 public:
  ProgressPanel();
  // Sizes the panel (w x h with its frame) and lays the bar out along its bottom: 52 pixels
  // from the left, 8 from the right and the bottom, as high as the trough picture.
  void SetSize(int w, int h);
  // Puts the panel over the backdrop's whole area and shows it.
  void FillBackdrop(BackdropPanel& backdrop);
  // The status text (may hold line breaks); repaints the panel.
  void SetText(const std::string& text);
  // Show the bar and post it a position, or switch its marquee (5 pixels every 100 ms).
  void SetPosition(int position);
  void SetMarquee(bool on);
  void HideBar() { bar_.Hide(); }
  SkinProgressBar& bar() { return bar_; }

  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override;

 protected:
  void PaintClient(cairo_t* cr, int w, int h) override;

 private:
  bool OnUiThread() const;
  void ShowBar();
  SkinProgressBar bar_;
  std::thread::id ui_thread_;
};

}  // namespace brimvale::ui
