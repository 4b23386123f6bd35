// The main window: a borderless window whose picture and shape are the skin picture "main",
// centred on the screen; transparent pixels are not part of it, and it is dragged by any opaque
// point. It carries the controller window and its companions. UI thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "core/message_loop.h"
#include "ui/gtk/controller_window.h"
#include "ui/gtk/skin.h"

namespace brimvale::ui {

inline constexpr uint32_t kWmSysCommand = 0x0112;
inline constexpr WParam kScClose = 0xF060;

class MainWindow : public MessageTarget {
 public:
  using ControllerFactory =
      std::function<std::unique_ptr<ControllerWindow>(MainWindow* main, ImageSlot* skin)>;

  struct Options {
    std::string title;                  // the launcher's title text
    VersionSource version;              // for the version label; null: the launcher's own
    ControllerFactory make_controller;  // null: a plain ControllerWindow
    std::function<void()> on_destroy;   // the window is gone (ends the message loop)
  };

  // Builds the window: composes the picture, then the controller window and its children.
  // Null when any of it fails. The window starts hidden.
  static std::unique_ptr<MainWindow> Create(Options options);
  ~MainWindow() override;

  // Handles WM_SYSCOMMAND SC_CLOSE and WM_CLOSE as Close().
  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override;

  // Sets size, place, visual and shape from "main"; false when "main" is missing or its shape
  // cannot be made. Runs once, at creation.
  bool ComposeLayered();

  // The main window's pre-translation filter: hands every event on to the controller window.
  void PreTranslateMessage(GdkEvent* event) {
    if (controller_) controller_->PreTranslateMessage(event);
  }

  void ShowNormal();  // shows the whole group, and brings it to the front
  void Hide();
  // Asks the window to close: refused while the close button is disabled; otherwise the window
  // is destroyed. True when it closed.
  bool Close();

  GtkWidget* window() const { return window_; }
  GtkWidget* layer() const { return layer_; }  // the fixed container at picture coordinates
  ControllerWindow* controller() const { return controller_.get(); }
  ImageSlot* skin() const { return skin_; }
  bool destroyed() const { return destroyed_; }

 private:
  explicit MainWindow(Options options);
  [[nodiscard]] bool Build();
  void ApplyShape();

  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static void OnShow(GtkWidget*, gpointer self);
  static void OnHide(GtkWidget*, gpointer self);
  static void OnCompositedChanged(GtkWidget*, gpointer self);
  static gboolean OnFocus(GtkWidget*, GtkDirectionType direction, gpointer self);
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);

  Options options_;
  ImageSlot* skin_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* layer_ = nullptr;
  cairo_region_t* shape_ = nullptr;
  std::unique_ptr<ControllerWindow> controller_;
  bool destroyed_ = false;
};

// The region of the picture's pixels that are not fully transparent.
cairo_region_t* OpaqueRegion(cairo_surface_t* image);

}  // namespace brimvale::ui
