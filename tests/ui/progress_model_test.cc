// The progress bar's message protocol and fill geometry.
#include <gtest/gtest.h>

#include <climits>

#include "ui/progress_model.h"
#include "ui/gtk/shared.h"

namespace brimvale::ui {
namespace {

// Drives a ProgressBarModel with window messages and checks the results, the stored state, the
// requested side effects and the fill geometry. Send passes a message to Handle, fails the test if
// the model did not claim it, and returns the result; callers who care about repaints or timers
// pass their own Effect, others get a throwaway one. Layout then turns the state those messages
// left into pixel edges and a percentage text. A bar keeps its state from message to message, so
// the order within a test matters, and the tests share no bar.
LParam Send(ProgressBarModel& bar, uint32_t message, WParam wparam, LParam lparam,
            ProgressBarModel::Effect* effect = nullptr) {
  ProgressBarModel::Effect local;
  bool handled = false;
  LParam result = bar.Handle(message, wparam, lparam, effect ? effect : &local, &handled);
  EXPECT_TRUE(handled);
  return result;
}

// Widens as a signed number first, so a negative argument keeps its sign: with a 64-bit WParam, -5
// travels as 0xFFFFFFFFFFFFFFFB.
WParam W(int32_t v) { return static_cast<WParam>(static_cast<intptr_t>(v)); }

TEST(ProgressBarModelTest, MessagesAndResults) {
  struct Step {
    const char* what;
    uint32_t message;
    WParam wparam;
    LParam lparam;
    // The setters for position, range and step return the value they replace. An old range comes
    // back packed, minimum in the low 16 bits and maximum in the high 16, so -10 to 300 reads
    // 0xFFF6 | (300 << 16).
    LParam result;
    // State after the message. A position set outside the range is clamped, but a step past the
    // end goes to the minimum: 90 + 10 stays at 100, while 95 + 10 gives 0.
    int32_t position, minimum, maximum;
  } steps[] = {
      {"set 50", kPbmSetPos, 50, 0, 0, 50, 0, 100},
      {"same again", kPbmSetPos, 50, 0, 50, 50, 0, 100},
      {"below the range", kPbmSetPos, W(-5), 0, 50, 0, 0, 100},
      {"above the range", kPbmSetPos, 500, 0, 0, 100, 0, 100},
      {"back to 0", kPbmSetPos, 0, 0, 100, 0, 0, 100},
      {"range without the position", kPbmSetRange32, 50, 60, 0, 0, 0, 100},
      {"empty range", kPbmSetRange32, 10, 10, 0, 0, 0, 100},
      {"reversed range", kPbmSetRange32, 20, 10, 0, 0, 0, 100},
      {"16-bit range", kPbmSetRange, 0, 200 << 16, 100 << 16, 0, 0, 200},
      {"16-bit words are unsigned", kPbmSetRange, 0, static_cast<LParam>(0xFFFF0000u), 200 << 16, 0, 0,
       65535},
      {"32-bit range, old one packed", kPbmSetRange32, W(-10), 300, static_cast<LParam>(0xFFFF0000u), 0, -10,
       300},
      {"range back", kPbmSetRange32, 0, 100, 0xFFF6 | (300 << 16), 0, 0, 100},
      {"step", kPbmSetStep, 10, 0, 10, 0, 0, 100},
      {"to 90", kPbmSetPos, 90, 0, 0, 90, 0, 100},
      {"step to the end", kPbmStepIt, 0, 0, 90, 100, 0, 100},
      {"to 95", kPbmSetPos, 95, 0, 100, 95, 0, 100},
      {"step past the end wraps", kPbmStepIt, 0, 0, 95, 0, 0, 100},
      {"huge step", kPbmSetStep, INT32_MAX, 0, 10, 0, 0, 100},
      {"huge step wraps", kPbmStepIt, 0, 0, 0, 0, 0, 100},
      {"negative step", kPbmSetStep, W(-30), 0, INT32_MAX, 0, 0, 100},
      {"negative step stays in range", kPbmStepIt, 0, 0, 0, 0, 0, 100},
      {"marquee on", kPbmSetMarquee, 1, 100, 1, 0, 0, 100},
      {"marquee off", kPbmSetMarquee, 0, 0, 1, 0, 0, 100},
  };
  // One bar runs through all the rows, so each row starts from the state the previous one left;
  // moving or inserting a row changes later expectations.
  ProgressBarModel bar;
  for (const Step& s : steps) {
    EXPECT_EQ(Send(bar, s.message, s.wparam, s.lparam), s.result) << s.what;
    EXPECT_EQ(bar.position(), s.position) << s.what;
    EXPECT_EQ(bar.minimum(), s.minimum) << s.what;
    EXPECT_EQ(bar.maximum(), s.maximum) << s.what;
  }
}

TEST(ProgressBarModelTest, RepaintsOnlyOnChange) {
  ProgressBarModel bar;
  ProgressBarModel::Effect e;
  Send(bar, kPbmSetPos, 40, 0, &e);
  EXPECT_TRUE(e.repaint);
  // Cleared between messages, so that a flag left by the previous one cannot pass for this one's
  // answer.
  e = {};
  Send(bar, kPbmSetPos, 40, 0, &e);
  EXPECT_FALSE(e.repaint);
  e = {};
  Send(bar, kPbmSetRange32, 0, 100, &e);  // the same range
  EXPECT_FALSE(e.repaint);
  e = {};
  // The position 40 lies inside 0 to 50, so the range is accepted.
  Send(bar, kPbmSetRange32, 0, 50, &e);
  EXPECT_TRUE(e.repaint);
  e = {};
  Send(bar, kPbmSetStep, 3, 0, &e);
  EXPECT_FALSE(e.repaint);
}

TEST(ProgressBarModelTest, MarqueeTimer) {
  ProgressBarModel bar;
  ProgressBarModel::Effect e;
  Send(bar, kPbmSetMarquee, 1, 100, &e);
  EXPECT_TRUE(e.kill_timer);  // a running one is replaced
  EXPECT_EQ(e.start_timer_ms, 100u);
  EXPECT_EQ(bar.marquee_offset(), 0);
  e = {};
  Send(bar, kPbmSetMarquee, 1, 0, &e);  // on without an interval: no timer
  EXPECT_EQ(e.start_timer_ms, 0u);
  e = {};
  Send(bar, kPbmSetMarquee, 0, 100, &e);
  EXPECT_TRUE(e.kill_timer);
  EXPECT_EQ(e.start_timer_ms, 0u);
  // An offset of -1 means the marquee is off; 0 is its starting place.
  EXPECT_EQ(bar.marquee_offset(), -1);
  // A stray tick in normal mode changes nothing.
  EXPECT_EQ(Send(bar, kTimerMessage, kMarqueeTimerId, 0), 0);
  EXPECT_EQ(bar.marquee_offset(), -1);
  // Starts as true so the check proves that Handle cleared it. Send is bypassed because it fails
  // on unhandled messages.
  bool handled = true;
  e = {};
  bar.Handle(0x9999, 0, 0, &e, &handled);
  EXPECT_FALSE(handled);
}

TEST(ProgressBarModelTest, FullBarOf200Pixels) {
  ProgressBarModel bar;
  Send(bar, kPbmSetPos, 100, 0);
  ProgressBarModel::Fill fill = bar.Layout(200, 37);
  EXPECT_TRUE(fill.visible);
  EXPECT_TRUE(fill.stretched);
  EXPECT_EQ(fill.x0, 8);
  // Eight pixels stay free at either end, which leaves 200 - 16 = 184 for the fill.
  EXPECT_EQ(fill.x1, 192);
  EXPECT_EQ(fill.text, "100 %");
}

TEST(ProgressBarModelTest, FillFollowsThePosition) {
  struct Case {
    int32_t minimum, maximum, position;
    bool visible;
    // The right edge is 8 plus the truncated share of 184 pixels: 99 % gives 182.16, so 8 + 182 =
    // 190.
    int x1;
    const char* text;
  } cases[] = {
      {0, 100, 0, false, 0, ""},                                         // at the minimum: no fill, no text
      {0, 100, 1, true, 9, "1 %"},                                       // 0.01 * 184 = 1.84
      {0, 100, 50, true, 100, "50 %"}, {0, 100, 99, true, 190, "99 %"},  // 182.16
      {-50, 50, 0, true, 100, "50 %"}, {0, 3, 1, true, 69, "33 %"},      // 61.33
  };
  for (const Case& c : cases) {
    ProgressBarModel bar;
    // The range goes first because a position is clamped to the range in force. Each range here
    // contains the new bar's position 0; otherwise it would be refused.
    Send(bar, kPbmSetRange32, W(c.minimum), c.maximum);
    Send(bar, kPbmSetPos, W(c.position), 0);
    ProgressBarModel::Fill fill = bar.Layout(200, 37);
    EXPECT_EQ(fill.visible, c.visible) << c.position;
    if (c.visible) {
      EXPECT_EQ(fill.x1, c.x1) << c.position;
    }
    EXPECT_EQ(fill.text, c.text) << c.position;
  }
}

TEST(ProgressBarModelTest, MarqueeMovesFivePixelsAndRestarts) {
  ProgressBarModel bar;
  Send(bar, kPbmSetPos, 60, 0);
  // Interval 0 requests no timer, so the test sends the ticks itself.
  Send(bar, kPbmSetMarquee, 1, 0);
  ProgressBarModel::Fill fill = bar.Layout(200, 37);
  EXPECT_EQ(fill.x0, 8);
  EXPECT_EQ(fill.x1, 45);
  EXPECT_FALSE(fill.stretched);
  // The marquee shows no percentage, although the position is 60.
  EXPECT_TRUE(fill.text.empty());
  // 29 ticks: offset 145, the fill ends at 190; the 30th would end at 195 >= 192: restart.
  for (int i = 0; i < 29; ++i) Send(bar, kTimerMessage, kMarqueeTimerId, 0);
  fill = bar.Layout(200, 37);
  EXPECT_EQ(fill.x0, 8 + 145);
  EXPECT_EQ(fill.x1, 190);
  Send(bar, kTimerMessage, kMarqueeTimerId, 0);
  fill = bar.Layout(200, 37);
  EXPECT_EQ(fill.x0, 8);
  EXPECT_EQ(bar.marquee_offset(), 0);
  // A position set meanwhile shows once the marquee is off.
  Send(bar, kPbmSetPos, 100, 0);
  Send(bar, kPbmSetMarquee, 0, 0);
  EXPECT_EQ(bar.Layout(200, 37).text, "100 %");
}

}  // namespace
}  // namespace brimvale::ui
