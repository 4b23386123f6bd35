// The content window over the main window's content area and the windows that go with it:
// the close button and the version label beside it, and inside it the browser panel, the
// backdrop with the progress panel's place, and the OK, Setting and Cancel buttons. It knows
// the notice and the login layouts. The workflow behind it derives from it. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/message_loop.h"
#include "ui/focus_order.h"
#include "ui/gtk/controls.h"
#include "ui/layout.h"

namespace brimvale::ui {

class MainWindow;

inline constexpr int kCommandOk = 1;
inline constexpr int kCommandCancel = 2;
inline constexpr int kCommandClose = 8;
inline constexpr int kCommandSetting = 100;

class ControllerWindow : public WindowObject, public MessageTarget {
 public:
  ControllerWindow(MainWindow* main_window, ImageSlot* skin, VersionSource version);
  ~ControllerWindow() override;

  // Creates the child windows in their order and remembers the Setting button's place.
  // Called once by the main window; false when a window cannot be made.
  [[nodiscard]] virtual bool Create();

  // WM_COMMAND goes to OnCommand, WM_SYSCOMMAND to the main window; everything else is the
  // workflow's (0 here).
  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override;
  virtual void OnCommand(int id);
  // Tests and tools: what a command reaches besides OnCommand.
  void SetCommandObserver(std::function<void(int)> observer) { observer_ = std::move(observer); }

  // Puts the close button, the label and this window at their places over the main window.
  void Reposition();
  void ShowLoginLayout();
  void ShowNoticeLayout();
  // Enables or disables this window, and the close button with it.
  void Enable(bool enabled);
  // GTK asks the main window to move the focus: a Tab key reached it, or the browser hands the
  // focus on past the end of its page (no key). Nothing else moves it: the buttons wait for
  // the player's first Tab.
  void OnTab(bool forward, const GdkEventKey* key);
  // A Tab key arrives at the main window (before anyone handles it).
  void NoteTabKey(uint32_t time);
  // The control that has the main window's focus, if any.
  std::optional<FocusControl> FocusedControl() const;
  // Every event of the UI thread's loop, before it is dispatched (the browser's keyboard
  // handling hooks in here). Only looks; nothing here by default.
  virtual void PreTranslateMessage(GdkEvent* event) { (void)event; }

  MainWindow* main_window() const { return main_window_; }
  ImageSlot* skin() const { return skin_; }
  const LayoutMetrics& metrics() const { return metrics_; }
  CloseButton* close_button() { return close_.get(); }
  VersionLabel* version_label() { return label_.get(); }
  FramedPanel* browser_panel() { return browser_panel_.get(); }
  // Where the browser goes: a box filling the browser panel's client area.
  GtkWidget* browser_slot() const { return browser_slot_; }
  BackdropPanel* backdrop() { return backdrop_.get(); }
  ImageButton* ok_button() { return ok_.get(); }
  ImageButton* setting_button() { return setting_.get(); }
  ImageButton* cancel_button() { return cancel_.get(); }
  const Rect& remembered_setting() const { return setting_notice_; }

 protected:
  // Fits the browser to its panel after a layout change; nothing until a browser exists.
  virtual void FitBrowser() {}

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static void OnShowHide(GtkWidget*, gpointer self);
  static void OnSensitive(GObject*, GParamSpec*, gpointer self);
  static void OnSetFocus(GtkWindow*, GtkWidget* focus, gpointer self);
  void PlaceChild(WindowObject& child, const Rect& r);
  GtkWidget* FocusWidget(FocusControl control) const;
  bool CanFocus(FocusControl control) const;
  std::optional<FocusControl> FocusedControl(GtkWidget* focus) const;
  // Tab (forward) or Shift+Tab: the focus to the next control of the layout that can take it
  // (the browser counts once it holds a page); nothing when none can.
  void MoveFocus(bool forward);

  MainWindow* main_window_;
  ImageSlot* skin_;
  VersionSource version_;
  LayoutMetrics metrics_;
  std::unique_ptr<CloseButton> close_;
  std::unique_ptr<VersionLabel> label_;
  std::unique_ptr<FramedPanel> browser_panel_;
  GtkWidget* browser_slot_ = nullptr;
  std::unique_ptr<BackdropPanel> backdrop_;
  std::unique_ptr<ImageButton> ok_, cancel_, setting_;
  Rect setting_notice_;
  ContentLayout layout_ = ContentLayout::kNotice;
  // The control that had the focus last: GTK drops the focus of a control that is disabled
  // or hidden, and Tab goes on from there.
  std::optional<FocusControl> last_focus_;
  // The browser hands on the focus and then gives the Tab key that did it back to the window:
  // the last Tab pressed in the page, and the one that moved the focus out of it.
  std::optional<uint32_t> page_tab_time_, spent_tab_time_;
  std::function<void(int)> observer_;
};

}  // namespace brimvale::ui
