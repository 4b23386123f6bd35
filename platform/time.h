// Clocks: a millisecond tick count and the local wall-clock time.
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstdint>

namespace brimvale::platform {

// Milliseconds since an arbitrary start (monotonic), wrapping at 2^32 like the counters the
// callers compare with.
uint32_t TickCount();

struct LocalTime {
  int year = 0;         // e.g. 2026
  int month = 0;        // 1 to 12
  int day = 0;          // 1 to 31
  int day_of_week = 0;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

LocalTime GetLocalTime();

void SleepMilliseconds(uint32_t milliseconds);

}  // namespace brimvale::platform
