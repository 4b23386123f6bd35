/*
 * Keeps a progress bar's position, range, step and marquee offset, and works out what to draw from
 * them. Handle changes that state and reports the window's share of the work through Effect, whose
 * fields it sets but never clears, so each message needs a fresh one. Layout then turns the state
 * into columns and text; it can also reset the marquee offset, so it is not a pure query.
 */
#include "ui/progress_model.h"

#include <cstdio>

#include "ui/messages.h"

namespace brimvale::ui {

LParam ProgressBarModel::SetRange(int32_t minimum, int32_t maximum, Effect* effect) {
  if (maximum <= minimum) return 0;
  // A range that excludes the current position is refused whole: at position 50, 0 to 40 changes
  // nothing. With the check above, this keeps the position inside a non-empty range, so Layout
  // never divides by zero.
  if (position_ < minimum || position_ > maximum) return 0;
  // Minimum in the low word, maximum in the high: 0 to 100 gives 0x00640000. Wider bounds lose
  // their upper bits here.
  LParam old = static_cast<LParam>((static_cast<uint32_t>(minimum_) & 0xFFFFu) |
                                   ((static_cast<uint32_t>(maximum_) & 0xFFFFu) << 16));
  if (minimum != minimum_ || maximum != maximum_) {
    minimum_ = minimum;
    maximum_ = maximum;
    effect->repaint = true;
  }
  return old;
}

LParam ProgressBarModel::Handle(uint32_t message, WParam wparam, LParam lparam, Effect* effect,
                                bool* handled) {
  *handled = true;
  switch (message) {
    case kPbmSetPos: {
      int32_t wanted = static_cast<int32_t>(wparam);
      int32_t clamped = wanted < minimum_ ? minimum_ : (wanted > maximum_ ? maximum_ : wanted);
      int32_t previous = position_;
      if (clamped != position_) {
        position_ = clamped;
        effect->repaint = true;
      }
      return previous;
    }
    case kPbmSetRange: {
      uint32_t packed = static_cast<uint32_t>(lparam);
      return SetRange(static_cast<int32_t>(packed & 0xFFFFu), static_cast<int32_t>(packed >> 16), effect);
    }
    case kPbmSetRange32: return SetRange(static_cast<int32_t>(wparam), static_cast<int32_t>(lparam), effect);
    case kPbmSetStep: {
      int32_t previous = step_;
      step_ = static_cast<int32_t>(wparam);
      return previous;
    }
    case kPbmStepIt: {
      int32_t previous = position_;
      // Summed wide so that a large step cannot overflow; past the end the bar starts over,
      // and a negative step never leaves the range either.
      int64_t next = static_cast<int64_t>(position_) + step_;
      if (next > maximum_) next = minimum_;
      if (next < minimum_) next = minimum_;
      position_ = static_cast<int32_t>(next);
      effect->repaint = true;
      return previous;
    }
    case kPbmSetMarquee:
      effect->kill_timer = true;
      if (wparam == 0) {
        marquee_offset_ = -1;
      } else {
        marquee_offset_ = 0;
        // An interval of 0 requests no timer, yet marquee mode is on.
        effect->start_timer_ms = static_cast<uint32_t>(lparam);
      }
      effect->repaint = true;
      return 1;
    case kTimerMessage:
      if (wparam != kMarqueeTimerId) return 0;
      if (marquee_offset_ >= 0) {
        marquee_offset_ += 5;
        effect->repaint = true;
      }
      return 0;
    default: *handled = false; return 0;
  }
}

ProgressBarModel::Fill ProgressBarModel::Layout(int w, int fw) {
  Fill fill;
  if (marquee_offset_ >= 0) {
    // With w 200 and fw 40, offset 140 still draws 148 to 188; 145 restarts at 0.
    if (fw + marquee_offset_ >= w - 16) marquee_offset_ = 0;
    fill.visible = true;
    fill.x0 = 8 + marquee_offset_;
    fill.x1 = fill.x0 + fw;
    return fill;
  }
  if (position_ <= minimum_) return fill;
  // Single precision, truncated, as the percentage has always been shown.
  float f = static_cast<float>(static_cast<int64_t>(position_) - minimum_) /
            static_cast<float>(static_cast<int64_t>(maximum_) - minimum_);
  fill.visible = true;
  fill.stretched = true;
  fill.x0 = 8;
  // Halfway with w 216: 8 + 100 = 108, labelled "50 %".
  fill.x1 = 8 + static_cast<int>(f * static_cast<float>(w - 16));
  char text[32];
  std::snprintf(text, sizeof text, "%d %%", static_cast<int>(f * 100.0f));
  fill.text = text;
  return fill;
}

}  // namespace brimvale::ui
