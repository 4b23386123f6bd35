// Runs the event loop, as the UI thread does, for tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/event_loop.h"

namespace brimvale::testing {

// Dispatches until done() or the time limit; false on the time limit.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (platform::RunEventLoopOnce(false)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Like PumpUntil, but looks at done() after every single dispatch, for tests that must see a
// short-lived intermediate state.
inline bool StepUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::RunEventLoopOnce(false);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline bool PumpUntil(const std::function<bool()>& done, int ms) {
  return PumpUntil(done, std::chrono::milliseconds(ms));
}

inline void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

}  // namespace brimvale::testing
