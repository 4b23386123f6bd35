// A timer on a thread of its own, in place of the system's default timer queue.
// The callback runs on the timer's thread; Stop (and destruction) waits for a running
// callback to return, so nothing it uses may go away under it.
// Thread-safe: Start, Stop and destruction by the owner; the callback may call Stop (cancel
// only) or destroy the timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace brimvale::platform {

class Timer {
 public:
  Timer();
  ~Timer();  // Stop()
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // First call after due_ms, then every period_ms (0 = once). False when already running or
  // the thread cannot be started.
  [[nodiscard]] bool Start(uint32_t due_ms, uint32_t period_ms, std::function<void()> callback);

  // Cancels further calls and waits for a running one. From inside the callback it only
  // cancels (waiting there would wait for itself).
  void Stop();

  bool running() const;

 private:
  struct State;
  static void Cancel(State& state);

  mutable std::mutex lock_;  // guards state_, not the callback
  std::shared_ptr<State> state_;
};

}  // namespace brimvale::platform
