#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace brimvale::platform {

struct Timer::State {
  std::mutex lock;
  std::condition_variable wake;
  bool cancelled = false;
  std::thread thread;
};

Timer::Timer() = default;

Timer::~Timer() {
  std::shared_ptr<State> state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    state = std::move(state_);
  }
  if (!state) return;
  Cancel(*state);
  if (state->thread.get_id() == std::this_thread::get_id()) {
    state->thread.detach();  // destroyed by its own callback: the thread holds the state
  } else {
    state->thread.join();
  }
}

bool Timer::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_ != nullptr;
}

void Timer::Cancel(State& state) {
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.cancelled = true;
  }
  state.wake.notify_all();
}

bool Timer::Start(uint32_t due_ms, uint32_t period_ms, std::function<void()> callback) {
  std::lock_guard<std::mutex> owner(lock_);
  if (state_ || !callback) return false;
  auto state = std::make_shared<State>();
  try {
    // The thread keeps its own reference, so a timer destroyed by its callback stays valid.
    state->thread = std::thread([state, due_ms, period_ms, callback = std::move(callback)] {
      auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(due_ms);
      std::unique_lock<std::mutex> guard(state->lock);
      for (;;) {
        if (state->wake.wait_until(guard, next, [&] { return state->cancelled; })) return;
        guard.unlock();
        callback();
        guard.lock();
        if (period_ms == 0 || state->cancelled) return;
        next += std::chrono::milliseconds(period_ms);
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // a slow callback skips missed ticks instead of bursting
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  state_ = std::move(state);
  return true;
}

void Timer::Stop() {
  std::shared_ptr<State> state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!state_) return;
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      // From the callback: cancel only; the owner's Stop or destruction joins later.
      Cancel(*state_);
      return;
    }
    state = std::move(state_);
  }
  Cancel(*state);
  state->thread.join();
}

}  // namespace brimvale::platform
