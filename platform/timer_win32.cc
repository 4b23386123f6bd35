// The timer is a timer of the system's default timer queue. A tick that comes while the
// callback still runs is skipped (as a slow callback skips ticks elsewhere), so callbacks
// never overlap.
#include <atomic>
#include <thread>

#include "platform/timer.h"
#include "platform/win32.h"

namespace brimvale::platform {

struct Timer::State {
  HANDLE timer = nullptr;
  std::function<void()> callback;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> busy{false};
  std::atomic<DWORD> running_thread{0};
  // The queue's own reference, given as the callback's parameter; freed once the queue
  // timer is deleted and no callback can run any more.
  std::shared_ptr<State>* queue_reference = nullptr;

  static VOID CALLBACK Tick(PVOID parameter, BOOLEAN) {
    std::shared_ptr<State> state = *static_cast<std::shared_ptr<State>*>(parameter);
    if (state->cancelled || state->busy.exchange(true)) return;
    state->running_thread = ::GetCurrentThreadId();
    state->callback();
    state->running_thread = 0;
    state->busy = false;
  }

  // Deletes the queue timer, waiting for a running callback, then drops the queue's reference.
  static void Delete(State* state) {
    ::DeleteTimerQueueTimer(nullptr, state->timer, INVALID_HANDLE_VALUE);
    delete state->queue_reference;
  }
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
  if (state->running_thread == ::GetCurrentThreadId()) {
    // Destroyed by its own callback: the wait for that callback happens on another thread.
    State* raw = state.get();
    std::thread([raw] { State::Delete(raw); }).detach();
  } else {
    State::Delete(state.get());
  }
}

bool Timer::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_ != nullptr;
}

void Timer::Cancel(State& state) { state.cancelled = true; }

bool Timer::Start(uint32_t due_ms, uint32_t period_ms, std::function<void()> callback) {
  std::lock_guard<std::mutex> owner(lock_);
  if (state_ || !callback) return false;
  auto state = std::make_shared<State>();
  state->callback = std::move(callback);
  state->queue_reference = new std::shared_ptr<State>(state);
  if (!::CreateTimerQueueTimer(&state->timer, nullptr, State::Tick, state->queue_reference, due_ms, period_ms,
                               WT_EXECUTEDEFAULT)) {
    delete state->queue_reference;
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
    if (state_->running_thread == ::GetCurrentThreadId()) {
      Cancel(*state_);  // from the callback: the owner's Stop or destruction waits later
      return;
    }
    state = std::move(state_);
  }
  Cancel(*state);
  State::Delete(state.get());
}

}  // namespace brimvale::platform
