// The progress bar's message protocol and fill geometry, apart from any window so that it can
// be tested alone. Not thread-safe: the bar's window drives it on the UI thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/message_loop.h"

namespace brimvale::ui {

inline constexpr uint32_t kMarqueeTimerId = 1;

class ProgressBarModel {
 public:
  // What a message asks of the bar's window besides its result.
  struct Effect {
    bool repaint = false;
    bool kill_timer = false;
    uint32_t start_timer_ms = 0;  // > 0: start the marquee timer with this interval
  };

  // Handles the progress-bar messages and the marquee timer tick; *handled is false for any
  // other message (result 0).
  LParam Handle(uint32_t message, WParam wparam, LParam lparam, Effect* effect, bool* handled);

  int32_t position() const { return position_; }
  int32_t step() const { return step_; }
  int32_t minimum() const { return minimum_; }
  int32_t maximum() const { return maximum_; }
  int32_t marquee_offset() const { return marquee_offset_; }  // -1: normal mode

  // Where the fill goes in a bar of client width w with a fill picture fw wide. In marquee
  // mode a fill that would reach w - 8 restarts at the left (this updates the offset).
  struct Fill {
    bool visible = false;
    int x0 = 0, x1 = 0;      // destination columns; rows 5 to 19
    bool stretched = false;  // normal mode stretches the picture; marquee mode moves it
    std::string text;        // "%d %" in normal mode, else empty
  };
  Fill Layout(int w, int fw);

 private:
  LParam SetRange(int32_t minimum, int32_t maximum, Effect* effect);

  int32_t position_ = 0;
  int32_t step_ = 10;
  int32_t minimum_ = 0;
  int32_t maximum_ = 100;
  int32_t marquee_offset_ = -1;
};

}  // namespace brimvale::ui
