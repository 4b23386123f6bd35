#include "core/message_loop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/event_loop.h"

namespace brimvale {
namespace {

// A sender waiting for its message to be handled.
struct SendState {
  std::mutex lock;
  std::condition_variable done_changed;
  // The condition the sender waits for; it covers spurious wake-ups and a completion that comes
  // before the wait begins.
  bool done = false;
  LParam result = 0;

  void Complete(LParam value) {
    {
      std::lock_guard<std::mutex> guard(lock);
      result = value;
      done = true;
    }
    // The envelope's shared_ptr keeps this object alive here even if the sender has already seen
    // done and returned.
    done_changed.notify_all();
  }
};

struct Envelope {
  TargetId target = 0;
  uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  PayloadDeleter deleter = nullptr;
  std::shared_ptr<SendState> send;  // set for a send

  // The message will never be handled.
  void Drop() {
    // At most one of the two applies: posts carry no send state, and sends are queued without a
    // deleter.
    if (deleter != nullptr) deleter(lparam);
    if (send) send->Complete(0);
  }
};

// The registry of targets and the one queue, guarded by one lock.
struct Layer {
  std::mutex lock;
  std::deque<Envelope> queue;
  std::unordered_map<TargetId, MessageTarget*> targets;
  TargetId next_id = 1;
  bool attached = false;  // the queue is on the event loop
  std::thread::id ui_thread;
};

// Never destroyed: workers may still post while the process exits.
Layer& TheLayer() {
  static Layer* layer = new Layer();
  return *layer;
}

bool HasQueued() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  return !layer.queue.empty();
}

// One message per dispatch, so timers and input interleave and a nested loop (a modal box
// opened by a handler) keeps dispatching the queue.
void DispatchOne() {
  Layer& layer = TheLayer();
  Envelope envelope;
  MessageTarget* target = nullptr;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    if (layer.queue.empty()) return;
    envelope = std::move(layer.queue.front());
    layer.queue.pop_front();
    auto found = layer.targets.find(envelope.target);
    if (found != layer.targets.end()) target = found->second;
  }
  if (target == nullptr) {
    envelope.Drop();
    return;
  }
  // Targets are destroyed only on this thread, so target stays valid until the call.
  LParam result = target->HandleMessage(envelope.message, envelope.wparam, envelope.lparam);
  if (envelope.send) envelope.send->Complete(result);
}

bool OnUiThread(const Layer& layer) { return layer.ui_thread == std::this_thread::get_id(); }

// Call with the lock held. After unlocking, the pointer may be used only on the UI thread, where
// targets are destroyed.
MessageTarget* FindTarget(Layer& layer, TargetId id) {
  auto found = layer.targets.find(id);
  return found == layer.targets.end() ? nullptr : found->second;
}

// A timer tick for target; false once the target is gone, which ends the timer.
bool TimerFire(TargetId id, uint32_t timer_id) {
  Layer& layer = TheLayer();
  MessageTarget* target;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    target = FindTarget(layer, id);
  }
  if (target == nullptr) return false;
  target->HandleMessage(kTimerMessage, timer_id, 0);
  return true;  // KillTimer inside the handler has already removed the source
}

}  // namespace

MessageTarget::MessageTarget() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  if (!layer.attached) {
    layer.ui_thread = std::this_thread::get_id();
    platform::AttachWorkQueue({HasQueued, DispatchOne});
    layer.attached = true;
  }
  id_ = layer.next_id++;
  layer.targets.emplace(id_, this);
}

MessageTarget::~MessageTarget() {
  for (const auto& [timer_id, source_id] : timers_) platform::RemoveEventSource(source_id);
  timers_.clear();
  Layer& layer = TheLayer();
  std::vector<Envelope> dropped;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    layer.targets.erase(id_);
    std::deque<Envelope> kept;
    for (auto& envelope : layer.queue) {
      (envelope.target == id_ ? dropped.emplace_back() : kept.emplace_back()) = std::move(envelope);
    }
    layer.queue.swap(kept);
  }
  // Outside the lock: a deleter may post.
  for (auto& envelope : dropped) envelope.Drop();
}

bool MessageTarget::SetTimer(uint32_t timer_id, uint32_t interval_ms) {
  KillTimer(timer_id);
  const TargetId id = id_;
  platform::EventSourceId source_id =
      platform::AddTimer(interval_ms, [id, timer_id] { return TimerFire(id, timer_id); });
  if (source_id == 0) return false;
  timers_[timer_id] = source_id;
  return true;
}

bool MessageTarget::KillTimer(uint32_t timer_id) {
  auto found = timers_.find(timer_id);
  if (found == timers_.end()) return false;
  platform::RemoveEventSource(found->second);
  timers_.erase(found);
  return true;
}

bool PostMessage(TargetId target, uint32_t message, WParam wparam, LParam lparam, PayloadDeleter deleter) {
  Layer& layer = TheLayer();
  Envelope envelope{target, message, wparam, lparam, deleter, nullptr};
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    if (FindTarget(layer, target) != nullptr) {
      layer.queue.push_back(std::move(envelope));
      queued = true;
    }
  }
  if (!queued) {
    envelope.Drop();
    return false;
  }
  platform::WakeEventLoop();
  return true;
}

LParam SendMessage(TargetId target, uint32_t message, WParam wparam, LParam lparam) {
  Layer& layer = TheLayer();
  auto state = std::make_shared<SendState>();
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    MessageTarget* found = FindTarget(layer, target);
    if (found == nullptr) return 0;
    if (!OnUiThread(layer)) {
      layer.queue.push_back(Envelope{target, message, wparam, lparam, nullptr, state});
      queued = true;
    }
  }
  if (!queued) {
    // The UI thread's own send is a direct call, as a nested handler would expect.
    MessageTarget* found;
    {
      std::lock_guard<std::mutex> guard(layer.lock);
      found = FindTarget(layer, target);
    }
    return found != nullptr ? found->HandleMessage(message, wparam, lparam) : 0;
  }
  platform::WakeEventLoop();
  std::unique_lock<std::mutex> guard(state->lock);
  state->done_changed.wait(guard, [&] { return state->done; });
  return state->result;
}

bool IsTarget(TargetId target) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  return FindTarget(layer, target) != nullptr;
}

void ShutdownMessageLoop() {
  Layer& layer = TheLayer();
  std::deque<Envelope> dropped;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    // Swapped out so that deleters run without the lock. Targets stay registered, so a post made
    // after this is queued again.
    dropped.swap(layer.queue);
  }
  for (auto& envelope : dropped) envelope.Drop();
}

}  // namespace brimvale
