// The main window: a borderless layered window whose pixels and shape are the skin picture
// "main" with its per-pixel alpha, centred on the primary screen; transparent pixels are not
// part of it, and it is dragged by any opaque point. It carries the controller window and its
// companions, which are owned popups over it. UI thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/win32/controller_window.h"
#include "ui/win32/shared.h"
#include "ui/win32/skin.h"

namespace brimvale::ui {

class MainWindow : public Window {
 public:
  using ControllerFactory =
      std::function<std::unique_ptr<ControllerWindow>(MainWindow* main, ImageSlot* skin)>;

  struct Options {
    std::wstring title;                 // the launcher's title text
    VersionSource version;              // for the version label
    ControllerFactory make_controller;  // null: a plain ControllerWindow
    std::function<void()> on_destroy;   // the window is gone (ends the message loop)
  };

  // Creates the window hidden: its WM_CREATE composes the picture and builds the controller
  // window and its children. Null (GetLastError set) when any of it fails.
  static std::unique_ptr<MainWindow> Create(Options options);
  ~MainWindow() override;

  // Size, place and pixels from "main"; false when "main" is missing, cannot be drawn or the
  // system refuses the layered bitmap. Runs once, at creation.
  bool ComposeLayered();

  ControllerWindow* controller() const { return controller_.get(); }
  ImageSlot* skin() const { return skin_; }

 protected:
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  explicit MainWindow(Options options);
  bool Build();

  Options options_;
  ImageSlot* skin_ = nullptr;
  std::unique_ptr<ControllerWindow> controller_;
};

}  // namespace brimvale::ui
