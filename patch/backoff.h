// The pauses between the engine's retries of a refused or failed exchange: they double from
// a quarter second to a few seconds, each drawn at random from its upper half so that many
// launchers refused at the same moment do not come back at the same moment.
// Not thread-safe: one Backoff belongs to one retry loop.
#pragma once

#include <cstdint>
#include <functional>

namespace brimvale::patch {

inline constexpr uint32_t kBackoffFirstMs = 250;
inline constexpr uint32_t kBackoffMaxMs = 4000;
// Pauses in one loop: with the doubling about 15 s of waiting in all before it gives up.
inline constexpr int kBackoffRetries = 6;
// The longest wait a server may ask for with Retry-After.
inline constexpr uint32_t kRetryAfterMaxMs = 30000;

class Backoff {
 public:
  explicit Backoff(int retries = kBackoffRetries) : limit_(retries) {}
  // Whether another retry is due; when it is, *ms is its pause (at least asked_ms, which a
  // server asked for, capped at kRetryAfterMaxMs).
  bool Next(uint32_t* ms, uint32_t asked_ms = 0);
  int retries() const { return retries_; }

 private:
  int limit_;
  int retries_ = 0;
};

// Sleeps ms in short slices; false as soon as stopped() says so (it may be empty).
bool backoff_sleep(uint32_t ms, const std::function<bool()>& stopped);

// The seconds of a Retry-After header value in milliseconds (0 when it is not a plain
// number of seconds; a date is not honoured), capped at kRetryAfterMaxMs.
uint32_t retry_after_ms(const char* value, size_t length);

}  // namespace brimvale::patch
