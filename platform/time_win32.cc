#include "platform/thread.h"
#include "platform/time.h"
#include "platform/win32.h"

namespace brimvale::platform {

// The performance counter, not GetTickCount: its 10 to 16 ms steps would make a wait of 20 ms
// look shorter than it was.
uint32_t TickCount() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    ::QueryPerformanceFrequency(&value);
    return value.QuadPart;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  const int64_t seconds = now.QuadPart / frequency, rest = now.QuadPart % frequency;
  return static_cast<uint32_t>(seconds * 1000 + rest * 1000 / frequency);
}

LocalTime GetLocalTime() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  LocalTime t;
  t.year = now.wYear;
  t.month = now.wMonth;
  t.day = now.wDay;
  t.day_of_week = now.wDayOfWeek;
  t.hour = now.wHour;
  t.minute = now.wMinute;
  t.second = now.wSecond;
  t.milliseconds = now.wMilliseconds;
  return t;
}

void SleepMilliseconds(uint32_t milliseconds) { ::Sleep(milliseconds); }

uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace brimvale::platform
