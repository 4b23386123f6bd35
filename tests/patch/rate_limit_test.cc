#include "patch/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "patch/engine_state.h"

namespace brimvale::patch {
namespace {

using std::chrono::milliseconds;
using Clock = RateLimiter::Clock;

milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

// At 1,000 bytes a second: a fresh or idle stream may run a burst (100 bytes) ahead; every byte
// beyond costs a millisecond of waiting, and idle time earns no more than the burst.
TEST(RateLimiterTest, WaitsWhatTheBytesBeyondTheRateCost) {
  const Clock::time_point t0 = Clock::now();
  RateLimiter limiter(1000);
  EXPECT_EQ(Ms(limiter.Take(100, t0)), milliseconds(0));    // the burst
  EXPECT_EQ(Ms(limiter.Take(500, t0)), milliseconds(500));  // half a second ahead
  // Waiting it out and taking the same again: the schedule goes on from where it was.
  EXPECT_EQ(Ms(limiter.Take(500, t0 + milliseconds(500))), milliseconds(500));
  // A minute idle is worth one burst, not a minute of bytes.
  const Clock::time_point later = t0 + std::chrono::seconds(61);
  EXPECT_EQ(Ms(limiter.Take(100, later)), milliseconds(0));
  EXPECT_EQ(Ms(limiter.Take(2000, later)), milliseconds(2000));

  // Over a steady stream the waits add up to the time the bytes cost at the rate.
  RateLimiter steady(64 * 1024);
  Clock::time_point now = t0;
  for (int i = 0; i < 64; ++i) now += steady.Take(16 * 1024, now);
  EXPECT_NEAR(static_cast<double>(Ms(now - t0).count()), 16000 - 100, 2);

  RateLimiter none(0);
  EXPECT_EQ(none.Take(uint64_t{1} << 40, t0), Clock::duration::zero());
}

TEST(RateLimiterTest, RatesAsTheCommandLineTakesThem) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes_per_second;
  };
  for (const Case& c :
       {Case{"100", true, 102400}, Case{"100k", true, 102400}, Case{"100K", true, 102400},
        Case{"2m", true, 2u << 20}, Case{"1.5M", true, 1572864}, Case{"1g", true, 1u << 30},
        Case{"0", true, 0}, Case{"0.5", true, 512}, Case{"", false, 0}, Case{"k", false, 0},
        Case{"10x", false, 0}, Case{"-1", false, 0}, Case{"1.2.3", false, 0}, Case{".5", false, 0},
        Case{"10kk", false, 0}, Case{"99999999999999999999", false, 0}}) {
    SCOPED_TRACE(c.text);
    uint64_t rate = 7;
    EXPECT_EQ(parse_download_rate(c.text, &rate), c.ok);
    if (c.ok) {
      EXPECT_EQ(rate, c.bytes_per_second);
    }
  }
}

// Under a limit one receive asks for an eighth of a second's bytes, and the low-speed rule's
// threshold is at most half the limit, so the engine's own pacing never fails a reply.
TEST(RateLimiterTest, PiecesAndTheLowSpeedThresholdFollowTheLimit) {
  reset_engine_state();
  EXPECT_EQ(download_piece(1 << 20), size_t{1} << 20);
  EXPECT_EQ(low_speed_threshold(1024), 1024u);
  set_download_rate_limit(1024);
  EXPECT_EQ(download_piece(1 << 20), 128u);
  EXPECT_EQ(download_piece(10), 10u);
  EXPECT_EQ(low_speed_threshold(1024), 512u);
  set_download_rate_limit(10u << 20);
  EXPECT_EQ(low_speed_threshold(1024), 1024u);
  EXPECT_TRUE(pace_download(1000));  // within the burst: no wait
  reset_engine_state();
  EXPECT_EQ(download_rate_limit(), 0u);
}

}  // namespace
}  // namespace brimvale::patch
