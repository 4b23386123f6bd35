/*
 * Computes each retry pause, sleeps through it while watching for a stop, and turns a server's
 * Retry-After value into the milliseconds that Next accepts as asked_ms.
 */
#include "patch/backoff.h"

#include <algorithm>

#include "platform/random.h"
#include "platform/time.h"

namespace brimvale::patch {

bool Backoff::Next(uint32_t* ms, uint32_t asked_ms) {
  if (retries_ >= limit_) return false;
  uint32_t ceiling = std::min<uint32_t>(kBackoffFirstMs << retries_, kBackoffMaxMs);
  ++retries_;
  uint32_t noise = 0;
  if (!platform::RandomBytes(&noise, sizeof noise)) noise = 0;
  // The first retry has a ceiling of 250, so its pause falls between 125 and 250 ms.
  uint32_t pause = ceiling / 2 + noise % (ceiling / 2 + 1);
  *ms = std::max(pause, std::min(asked_ms, kRetryAfterMaxMs));
  return true;
}

bool backoff_sleep(uint32_t ms, const std::function<bool()>& stopped) {
  constexpr uint32_t kSlice = 50;
  while (ms > 0) {
    if (stopped && stopped()) return false;
    uint32_t step = std::min(ms, kSlice);
    platform::SleepMilliseconds(step);
    ms -= step;
  }
  // Catches a stop that came during the last slice.
  return !(stopped && stopped());
}

uint32_t retry_after_ms(const char* value, size_t length) {
  size_t i = 0;
  while (i < length && (value[i] == ' ' || value[i] == '\t')) ++i;
  uint64_t seconds = 0;
  size_t digits = 0;
  for (; i < length && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
    // Growth ends once the cap is reached, so a long run of digits cannot overflow: the largest
    // possible value is 299999.
    if (seconds < kRetryAfterMaxMs) seconds = seconds * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  while (i < length && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n')) ++i;
  if (digits == 0 || i != length) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(seconds * 1000, kRetryAfterMaxMs));
}

}  // namespace brimvale::patch
