// The low-speed rule of a protocol reply: a reply that moves fewer than a number of bytes a
// second, measured over a whole window, fails like a receive time-out. A receive time-out
// itself (silence) stays the business of the keep-alive rule and starts a new window, so a
// server that makes the client wait and then sends at speed is not cut.
//
// One meter per reply (all its pieces); not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brimvale::patch {

class LowSpeedMeter {
 public:
  // 0 for either value switches the rule off.
  LowSpeedMeter(uint32_t bytes_per_second, uint32_t window_ms);

  // Counts bytes that arrived. false when a window has passed in which the reply moved
  // slower than the limit.
  bool Received(size_t bytes);
  // A receive time-out ran out: the next window starts now.
  void TimedOut();

 private:
  using Clock = std::chrono::steady_clock;
  uint32_t bytes_per_second_;
  uint32_t window_ms_;
  Clock::time_point start_;
  uint64_t bytes_ = 0;
};

}  // namespace brimvale::patch
