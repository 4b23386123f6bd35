// The content window over the main window's content area, an owned popup, and the windows that
// go with it: the close button and the version label (popups owned by the main window), and
// inside it the browser panel, the backdrop with the progress panel's place, and the OK,
// Setting and Cancel buttons. It knows the notice and the login layouts. The workflow behind
// it derives from it. UI thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "core/message_loop.h"
#include "ui/layout.h"
#include "ui/win32/controls.h"

namespace brimvale::ui {

class MainWindow;

inline constexpr int kCommandOk = 1;
inline constexpr int kCommandCancel = 2;
inline constexpr int kCommandClose = 8;
inline constexpr int kCommandSetting = 100;

class ControllerWindow : public Window, public MessageTarget {
 public:
  ControllerWindow(MainWindow* main_window, ImageSlot* skin, VersionSource version);
  ~ControllerWindow() override;

  // Creates this window hidden, owned by the main window; its WM_CREATE makes the child
  // windows in their order and remembers the Setting button's place. Called once by the main
  // window; false when a window cannot be made.
  virtual bool Create();

  // The message layer's messages (the workflow's, in a derived class); 0 here.
  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override;
  // A button's WM_COMMAND.
  virtual void OnCommand(int id);
  // Tests: what a command reaches besides OnCommand.
  void SetCommandObserver(std::function<void(int)> observer) { observer_ = std::move(observer); }

  // Puts the close button, the label and this window at their places over the main window.
  void Reposition();
  void ShowLoginLayout();
  void ShowNoticeLayout();
  // Every message of the UI thread's loop before it is dispatched (the browser's keyboard
  // handling hooks in here). Only looks; nothing here by default.
  virtual void PreTranslateMessage(const MSG* message) { (void)message; }

  HWND main_hwnd() const;
  MainWindow* main_window() const { return main_window_; }
  ImageSlot* skin() const { return skin_; }
  const LayoutMetrics& metrics() const { return metrics_; }
  CloseButton* close_button() { return close_.get(); }
  VersionLabel* version_label() { return label_.get(); }
  FramedPanel* browser_panel() { return browser_panel_.get(); }
  BackdropPanel* backdrop() { return backdrop_.get(); }
  ImageButton* ok_button() { return ok_.get(); }
  ImageButton* setting_button() { return setting_.get(); }
  ImageButton* cancel_button() { return cancel_.get(); }
  const Rect& remembered_setting() const { return setting_notice_; }

 protected:
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
  // Fits the browser to its panel after a layout change; nothing until a browser exists.
  virtual void FitBrowser() {}

 private:
  bool CreateChildren();

  MainWindow* main_window_;
  ImageSlot* skin_;
  VersionSource version_;
  LayoutMetrics metrics_;
  std::unique_ptr<CloseButton> close_;
  std::unique_ptr<VersionLabel> label_;
  std::unique_ptr<FramedPanel> browser_panel_;
  std::unique_ptr<BackdropPanel> backdrop_;
  std::unique_ptr<ImageButton> ok_, cancel_, setting_;
  Rect setting_notice_;
  std::function<void(int)> observer_;
};

}  // namespace brimvale::ui
