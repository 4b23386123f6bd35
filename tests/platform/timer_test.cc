/*
 * Exercises the platform timer and clock functions against real time. Callbacks run while the test
 * thread sleeps in WaitFor, so the two sides share only atomics, and the tests wait for a
 * condition instead of assuming how fast a callback arrives. Fixed sleeps appear where a test must
 * show that nothing more happens after Stop, or that a callback is still busy when Stop is called.
 */
#include "platform/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/time.h"

namespace brimvale::platform {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TimerTest, PeriodicAndOnce) {
  std::atomic<int> periodic{0}, once{0};
  Timer a, b;
  ASSERT_TRUE(a.Start(0, 5, [&] { ++periodic; }));
  // The second number is the period, and 0 makes the timer fire once, after the delay given first.
  ASSERT_TRUE(b.Start(1, 0, [&] { ++once; }));
  EXPECT_FALSE(a.Start(0, 5, [] {}));  // already running
  EXPECT_TRUE(WaitFor([&] { return periodic >= 3 && once == 1; }));
  a.Stop();
  // Read only after Stop has returned. The 30 ms that follow would hold about six more 5 ms
  // periods if the timer were still running.
  int stopped_at = periodic;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(periodic, stopped_at);
  EXPECT_EQ(once, 1);
}

TEST(TimerTest, StopWaitsForRunningCallback) {
  std::atomic<bool> entered{false}, finished{false};
  Timer timer;
  ASSERT_TRUE(timer.Start(0, 0, [&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  timer.Stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(timer.running());
}

TEST(TimerTest, CallbackMayStopOrDestroyItsTimer) {
  std::atomic<int> calls{0};
  Timer stopping;
  ASSERT_TRUE(stopping.Start(0, 1, [&] {
    ++calls;
    stopping.Stop();  // cancels without waiting for itself
  }));
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 1);
  stopping.Stop();

  std::atomic<bool> destroyed{false};
  auto* owned = new Timer();
  ASSERT_TRUE(owned->Start(0, 1, [&] {
    // The exchange lets only the first call delete the timer; a second delete would be undefined
    // behaviour.
    if (!destroyed.exchange(true)) delete owned;
  }));
  EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }));
}

TEST(ClockTest, TickCountAdvancesAndLocalTimeIsSane) {
  uint32_t before = TickCount();
  SleepMilliseconds(20);
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 gives 32.
  EXPECT_GE(static_cast<uint32_t>(TickCount() - before), 20u);
  LocalTime now = GetLocalTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LT(now.milliseconds, 1000);
}

}  // namespace
}  // namespace brimvale::platform
