/*
 * Averages a reply's bytes over successive windows, judged only when bytes arrive, so a window may
 * overrun.
 */
#include "patch/low_speed.h"

namespace brimvale::patch {

LowSpeedMeter::LowSpeedMeter(uint32_t bytes_per_second, uint32_t window_ms)
    : bytes_per_second_(bytes_per_second), window_ms_(window_ms), start_(Clock::now()) {}

bool LowSpeedMeter::Received(size_t bytes) {
  if (bytes_per_second_ == 0 || window_ms_ == 0) return true;
  bytes_ += bytes;
  const Clock::time_point now = Clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  if (elapsed < window_ms_) return true;
  // Real elapsed time counts: at 1024 bytes a second over 30000 ms, fewer than 30720 bytes fail.
  if (bytes_ * 1000 < uint64_t{bytes_per_second_} * static_cast<uint64_t>(elapsed)) return false;
  // Starting afresh keeps an early burst from hiding a later crawl.
  start_ = now;
  bytes_ = 0;
  return true;
}

void LowSpeedMeter::TimedOut() {
  start_ = Clock::now();
  bytes_ = 0;
}

}  // namespace brimvale::patch
