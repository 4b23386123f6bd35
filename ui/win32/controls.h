// The launcher's self-drawn controls, each a window of the shared class owned by its object.
// UI thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/progress_model.h"
#include "ui/win32/shared.h"
#include "ui/win32/skin.h"

namespace brimvale::ui {

// A four-state push button drawn from a picture strip (normal, hover, pressed, disabled); its
// window is created exactly one state high. A click is a press and a release on it without
// leaving it in between; the second press of a double click arrives as WM_LBUTTONDBLCLK, which
// it ignores.
class ImageButton : public Window {
 public:
  ImageButton(const std::wstring& image_name, int command_id);

  // Creates the window (style WS_CHILD, or WS_POPUP for an owned one) at r.
  bool Create(HWND parent, DWORD style, const Rect& r, const std::wstring& text);

  int command_id() const { return command_id_; }
  ImageSlot* image() const { return image_; }
  bool hover() const { return hover_; }
  bool pressed() const { return pressed_; }
  // Size of one state of the strip; 96 x 24 when the picture is missing.
  int StateWidth() const;
  int StateHeight() const;
  // The strip's row the face shows now: 3 disabled, 2 pressed, 1 hover, 0 normal.
  int StateIndex() const;

 protected:
  // Sends WM_COMMAND(command id, 0) to the parent.
  virtual void OnClick();
  virtual void PaintFace(HDC dc);
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  ImageSlot* image_;
  int command_id_;
  bool hover_ = false;
  bool pressed_ = false;
};

// The round close button, an owned popup: posts WM_COMMAND(8, 0) to the controller window;
// only the ellipse of its rectangle is part of it. WM_SYSCOMMAND goes on to its owner.
class CloseButton : public ImageButton {
 public:
  explicit CloseButton(HWND controller);
  void set_controller(HWND controller) { controller_ = controller; }

 protected:
  void OnClick() override;
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  HWND controller_;
};

// A child panel with a one-pixel frame line over the background colour, drawn as its
// non-client area; the client area is filled with the background.
class FramedPanel : public Window {
 public:
  bool Create(HWND parent, const Rect& r);

 protected:
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
  virtual void PaintClient(HDC dc, const RECT& client);
};

// Shows the piece of "main" that lies under it, so that it is invisible against the picture.
class BackdropPanel : public Window {
 public:
  explicit BackdropPanel(ImageSlot* main_image) : main_image_(main_image) {}
  bool Create(HWND parent, const Rect& r);

 protected:
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  ImageSlot* main_image_;
};

// Where the label finds the launcher's version: the four fields of its version record.
struct FileVersionFields {
  uint32_t major = 0, minor = 0, build = 0, revision = 0;
};
using VersionSource = std::function<FileVersionFields()>;

// The launcher's version, "a.b.c.d (Zem 专用版)", in silver with a black shadow on the label
// colour; an owned popup. The version is asked for again at every paint.
class VersionLabel : public Window {
 public:
  explicit VersionLabel(VersionSource source) : source_(std::move(source)) {}
  bool Create(HWND owner, const Rect& r);
  // Each field shown as its low 8 bits.
  static std::wstring Text(const FileVersionFields& version);

 protected:
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  VersionSource source_;
};

// The picture progress bar: the progress-bar messages (PBM_*) and the marquee timer (id 1),
// painted through a back buffer of its client size.
class SkinProgressBar : public Window {
 public:
  SkinProgressBar();
  ~SkinProgressBar() override;
  bool Create(HWND parent, const Rect& r);

  const ProgressBarModel& model() const { return model_; }
  // Height of the trough picture; 20 when it is missing.
  int PreferredHeight() const;
  // Paints the bar as it is now into dc, w x h.
  void Paint(HDC dc, int w, int h);

 protected:
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  void DropBackBuffer();

  ProgressBarModel model_;
  ImageSlot* box_;
  ImageSlot* bar_;
  HDC buffer_dc_ = nullptr;
  HBITMAP buffer_ = nullptr;
  HGDIOBJ buffer_old_ = nullptr;
};

// A framed panel with a status text (large font, gold) and a progress bar along its bottom:
// 52 pixels from the left, 8 from the right and the bottom, as high as the trough picture.
class ProgressPanel : public FramedPanel {
 public:
  // Created over the backdrop's whole client area, shown.
  bool Create(HWND backdrop);
  void SetText(const std::string& text);
  // Shows the bar and posts it a position, or switches its marquee (5 pixels every 100 ms).
  void SetPosition(int position);
  void SetMarquee(bool on);
  void HideBar() { bar_.Hide(); }
  SkinProgressBar& bar() { return bar_; }

 protected:
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam) override;
  void PaintClient(HDC dc, const RECT& client) override;

 private:
  SkinProgressBar bar_;
};

}  // namespace brimvale::ui
