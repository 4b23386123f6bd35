// The push buttons' mouse rule, apart from any window so that it can be tested alone:
// a click is a press and a release on the button without leaving it in between; the second
// press of a double click is not a press (it arrives as a double click, which buttons ignore).
// From the keyboard, Space or Enter on the focused button is a click the same way: the key
// going down presses the face, coming up clicks; a key held down repeats nothing.
#pragma once

#include <cstdint>

namespace brimvale::ui {

enum class ActivationKey { kSpace, kEnter };

class ButtonInput {
 public:
  // Double-click limits (the desktop's settings in the real buttons).
  ButtonInput(uint32_t double_click_ms, int double_click_distance)
      : double_ms_(double_click_ms), double_distance_(double_click_distance) {}

  // Each returns whether the face must be repainted.
  bool Move(bool inside);  // pointer moved; inside = over the button
  bool Leave();
  // The button stopped taking input (a modal dialog disabled its window): no press stays held
  // and none pairs with the next one, which therefore starts a click of its own.
  bool Reset();
  bool Press(uint32_t time_ms, int x, int y);
  // Release; *click is set when it completes a click.
  bool Release(bool inside, bool* click);

  bool KeyDown(ActivationKey key);
  // *click is set when it ends the press the same key began.
  bool KeyUp(ActivationKey key, bool* click);
  // The focus left the button: a key still held clicks nothing.
  bool Blur();

  bool hover() const { return hover_; }
  bool pressed() const { return pressed_ || key_held_; }

 private:
  uint32_t double_ms_;
  int double_distance_;
  bool hover_ = false;
  bool pressed_ = false;
  bool have_last_press_ = false;  // a single press that a second one may pair with
  uint32_t last_time_ = 0;
  int last_x_ = 0, last_y_ = 0;
  bool key_held_ = false;
  ActivationKey key_ = ActivationKey::kSpace;  // the held key
};

}  // namespace brimvale::ui
