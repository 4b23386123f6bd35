// The push buttons' click rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/button_input.h"

namespace brimvale::ui {
namespace {

// A script of pointer events: 'm' move over, 'o' move off, 'l' leave, 'p' press (at time t),
// 'r' release over, 'R' release elsewhere, 'x' input taken away (the window disabled); keys on
// the focused button: 's'/'S' Space down/up, 'e'/'E' Enter down/up, 'b' focus lost. Returns
// the number of clicks.
struct Event {
  char kind;
  uint32_t time = 0;
  int x = 10;
};

int Clicks(const std::vector<Event>& script) {
  ButtonInput button(400, 5);
  int clicks = 0;
  for (const Event& e : script) {
    bool click = false;
    switch (e.kind) {
      case 'm': button.Move(true); break;
      case 'o': button.Move(false); break;
      case 'l': button.Leave(); break;
      case 'x': button.Reset(); break;
      case 'p': button.Press(e.time, e.x, 10); break;
      case 'r': button.Release(true, &click); break;
      case 'R': button.Release(false, &click); break;
      case 's': button.KeyDown(ActivationKey::kSpace); break;
      case 'S': button.KeyUp(ActivationKey::kSpace, &click); break;
      case 'e': button.KeyDown(ActivationKey::kEnter); break;
      case 'E': button.KeyUp(ActivationKey::kEnter, &click); break;
      case 'b': button.Blur(); break;
    }
    clicks += click ? 1 : 0;
  }
  return clicks;
}

TEST(ButtonInputTest, ClickRule) {
  struct Case {
    const char* what;
    std::vector<Event> script;
    int clicks;
  } cases[] = {
      {"press and release", {{'m'}, {'p', 0}, {'r'}}, 1},
      {"press, leave, release elsewhere", {{'m'}, {'p', 0}, {'l'}, {'R'}}, 0},
      {"press, move off, come back, release", {{'m'}, {'p', 0}, {'o'}, {'m'}, {'r'}}, 0},
      {"press, release off the button", {{'m'}, {'p', 0}, {'R'}}, 0},
      {"release without a press", {{'m'}, {'r'}}, 0},
      {"double click", {{'m'}, {'p', 0}, {'r'}, {'p', 150}, {'r'}}, 1},
      {"two slow clicks", {{'m'}, {'p', 0}, {'r'}, {'p', 900}, {'r'}}, 2},
      {"two quick clicks far apart", {{'m'}, {'p', 0, 10}, {'r'}, {'p', 100, 40}, {'r'}}, 2},
      {"triple click", {{'m'}, {'p', 0}, {'r'}, {'p', 100}, {'r'}, {'p', 200}, {'r'}}, 2},
      // The first click opened a dialog that disabled the window; closed at once, the pointer
      // still there, the next click is a click.
      {"quick click after a dialog", {{'m'}, {'p', 0}, {'r'}, {'x'}, {'p', 150}, {'r'}}, 2},
      {"dialog while pressed", {{'m'}, {'p', 0}, {'x'}, {'r'}}, 0},
      {"Space", {{'s'}, {'S'}}, 1},
      {"Enter", {{'e'}, {'E'}}, 1},
      {"Space held, repeating", {{'s'}, {'s'}, {'s'}, {'S'}}, 1},
      {"key up without its key down", {{'S'}, {'E'}}, 0},
      {"Enter while Space is held", {{'s'}, {'e'}, {'E'}, {'S'}}, 1},
      {"focus lost while held", {{'s'}, {'b'}, {'S'}}, 0},
      {"dialog while a key is held", {{'e'}, {'x'}, {'E'}}, 0},
      // A key click leaves nothing for the next pointer press to pair with, and back.
      {"key click, then a quick mouse click", {{'m'}, {'p', 0}, {'r'}, {'e'}, {'E'}, {'p', 100}, {'r'}}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(Clicks(c.script), c.clicks) << c.what;
}

TEST(ButtonInputTest, HoverAndPressedStates) {
  ButtonInput button(400, 5);
  EXPECT_TRUE(button.Move(true));
  EXPECT_FALSE(button.Move(true));  // already hovering: nothing to repaint
  EXPECT_TRUE(button.hover());
  button.Press(0, 1, 1);
  EXPECT_TRUE(button.pressed());
  EXPECT_TRUE(button.Leave());
  EXPECT_FALSE(button.hover());
  EXPECT_FALSE(button.pressed());
  // A held key shows the pressed face until it comes up, whatever the pointer does.
  EXPECT_TRUE(button.KeyDown(ActivationKey::kSpace));
  EXPECT_TRUE(button.pressed());
  button.Leave();
  EXPECT_TRUE(button.pressed());
  bool click = false;
  EXPECT_TRUE(button.KeyUp(ActivationKey::kSpace, &click));
  EXPECT_TRUE(click);
  EXPECT_FALSE(button.pressed());
}

}  // namespace
}  // namespace brimvale::ui
