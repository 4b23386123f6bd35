#include "ui/button_input.h"

#include <cstdlib>

namespace brimvale::ui {

bool ButtonInput::Move(bool inside) {
  if (!inside) return Leave();
  if (hover_) return false;
  hover_ = true;
  return true;
}

bool ButtonInput::Leave() {
  bool changed = hover_ || pressed_;
  hover_ = false;
  pressed_ = false;
  return changed;
}

bool ButtonInput::Reset() {
  have_last_press_ = false;
  bool blurred = Blur();
  return Leave() || blurred;
}

bool ButtonInput::Press(uint32_t time_ms, int x, int y) {
  bool is_double = have_last_press_ && time_ms - last_time_ <= double_ms_ &&
                   std::abs(x - last_x_) <= double_distance_ && std::abs(y - last_y_) <= double_distance_;
  if (is_double) {
    // The pair is complete; a third press starts a new one.
    have_last_press_ = false;
    return false;
  }
  have_last_press_ = true;
  last_time_ = time_ms;
  last_x_ = x;
  last_y_ = y;
  pressed_ = true;
  return true;
}

bool ButtonInput::Release(bool inside, bool* click) {
  *click = false;
  if (!pressed_) return false;
  pressed_ = false;
  *click = inside;
  return true;
}

bool ButtonInput::KeyDown(ActivationKey key) {
  if (key_held_) return false;  // auto-repeat, or the other key while one is held
  key_held_ = true;
  key_ = key;
  have_last_press_ = false;  // a pointer press after this starts a click of its own
  return true;
}

bool ButtonInput::KeyUp(ActivationKey key, bool* click) {
  *click = false;
  if (!key_held_ || key != key_) return false;
  key_held_ = false;
  *click = true;
  return true;
}

bool ButtonInput::Blur() {
  bool changed = key_held_;
  key_held_ = false;
  return changed;
}

}  // namespace brimvale::ui
