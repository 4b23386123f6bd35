/*
 * Carries messages from any thread to handlers that run on the UI thread. Posts and cross-thread
 * sends become envelopes in one locked queue, and a custom GLib source takes one envelope per
 * dispatch, finds its target by id and calls the handler with the lock released. A sender off the
 * UI thread sleeps on a shared state until its envelope is handled or dropped. Timers bypass the
 * queue: each is a GLib source of its own that looks its target up at every tick. The first target
 * constructed attaches the queue's source and fixes which thread counts as the UI thread.
 */
#include "core/message_loop.h"

#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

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
  // Not owned: a target enters itself in its constructor and leaves in its destructor.
  std::unordered_map<TargetId, MessageTarget*> targets;
  // Ids only count up, so a late message for a destroyed target cannot reach a newer one; 0 stays
  // free for "none".
  TargetId next_id = 1;
  GMainContext* context = nullptr;
  GSource* source = nullptr;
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

// A timeout of -1 sets no limit on the poll, so the loop may sleep until a poster calls
// g_main_context_wakeup.
gboolean QueuePrepare(GSource*, gint* timeout) {
  *timeout = -1;
  return HasQueued();
}

// Asked again after the poll, since a message may have been queued while the loop slept.
gboolean QueueCheck(GSource*) { return HasQueued(); }

// One message per dispatch, so timers and input interleave and a nested loop (a modal box
// opened by a handler) keeps dispatching the queue.
gboolean QueueDispatch(GSource*, GSourceFunc, gpointer) {
  Layer& layer = TheLayer();
  Envelope envelope;
  MessageTarget* target = nullptr;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    // A source dispatched earlier in the same pass may have destroyed a target and so emptied the
    // queue.
    if (layer.queue.empty()) return G_SOURCE_CONTINUE;
    // Taken off the queue before the handler runs, so a nested loop goes on with the next message
    // instead of repeating this one.
    envelope = std::move(layer.queue.front());
    layer.queue.pop_front();
    auto found = layer.targets.find(envelope.target);
    if (found != layer.targets.end()) target = found->second;
  }
  if (target == nullptr) {
    envelope.Drop();
    return G_SOURCE_CONTINUE;
  }
  // Targets are destroyed only on this thread, so target stays valid until the call.
  LParam result = target->HandleMessage(envelope.message, envelope.wparam, envelope.lparam);
  // The handler may have destroyed target, so only the local envelope is used from here on.
  if (envelope.send) envelope.send->Complete(result);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queue_funcs = {QueuePrepare, QueueCheck, QueueDispatch, nullptr, nullptr, nullptr};

bool OnUiThread(const Layer& layer) { return layer.ui_thread == std::this_thread::get_id(); }

// Call with the lock held. After unlocking, the pointer may be used only on the UI thread, where
// targets are destroyed.
MessageTarget* FindTarget(Layer& layer, TargetId id) {
  auto found = layer.targets.find(id);
  return found == layer.targets.end() ? nullptr : found->second;
}

// Holds the target's id, not a pointer, so a tick that finds no target ends the timer.
struct TimerData {
  TargetId target;
  uint32_t timer_id;
};

gboolean TimerFire(gpointer data) {
  const auto* timer = static_cast<const TimerData*>(data);
  Layer& layer = TheLayer();
  MessageTarget* target;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    target = FindTarget(layer, timer->target);
  }
  if (target == nullptr) return G_SOURCE_REMOVE;
  // Called without the lock, which is not recursive: the handler may post, send or destroy its
  // target, and each of these locks it.
  target->HandleMessage(kTimerMessage, timer->timer_id, 0);
  return G_SOURCE_CONTINUE;  // KillTimer inside the handler has already destroyed the source
}

// A source that has already gone is not found and is left alone. Destroying one also releases its
// TimerData through the destroy notify.
void DestroySource(unsigned source_id) {
  GSource* source = g_main_context_find_source_by_id(TheLayer().context, source_id);
  if (source != nullptr) g_source_destroy(source);
}

}  // namespace

MessageTarget::MessageTarget() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  if (layer.source == nullptr) {
    layer.ui_thread = std::this_thread::get_id();
    layer.context = g_main_context_default();
    layer.source = g_source_new(&queue_funcs, sizeof(GSource));
    // Without this GLib would hold the source back while one of its handlers runs, and a modal
    // loop would get no messages.
    g_source_set_can_recurse(layer.source, TRUE);
    g_source_set_priority(layer.source, G_PRIORITY_DEFAULT);
    g_source_set_name(layer.source, "brimvale messages");
    g_source_attach(layer.source, layer.context);
  }
  id_ = layer.next_id++;
  // The derived constructor has not run yet, so it must not run a nested loop that could dispatch
  // to this target.
  layer.targets.emplace(id_, this);
}

MessageTarget::~MessageTarget() {
  for (const auto& [timer_id, source_id] : timers_) DestroySource(source_id);
  timers_.clear();
  Layer& layer = TheLayer();
  std::vector<Envelope> dropped;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    // Unregistering and purging share one lock: a concurrent post is either purged here or finds
    // no target and fails.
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
  // Without this the old source would keep ticking while its id was overwritten in timers_.
  KillTimer(timer_id);
  // An interval of 0 would be due on every pass and keep the loop spinning.
  GSource* source = g_timeout_source_new(std::max<uint32_t>(interval_ms, 1));
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, TimerFire, new TimerData{id_, timer_id},
                        [](gpointer data) { delete static_cast<TimerData*>(data); });
  unsigned source_id = g_source_attach(source, TheLayer().context);
  g_source_unref(source);  // the context holds it until it is destroyed
  if (source_id == 0) return false;
  timers_[timer_id] = source_id;
  return true;
}

bool MessageTarget::KillTimer(uint32_t timer_id) {
  auto found = timers_.find(timer_id);
  if (found == timers_.end()) return false;
  DestroySource(found->second);
  timers_.erase(found);
  return true;
}

bool PostMessage(TargetId target, uint32_t message, WParam wparam, LParam lparam, PayloadDeleter deleter) {
  Layer& layer = TheLayer();
  Envelope envelope{target, message, wparam, lparam, deleter, nullptr};
  GMainContext* context;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    if (FindTarget(layer, target) != nullptr) {
      // Moved from only on success, so the failure path below still has the deleter to run.
      layer.queue.push_back(std::move(envelope));
      context = layer.context;
    } else {
      context = nullptr;
    }
  }
  if (context == nullptr) {
    envelope.Drop();
    return false;
  }
  // The loop may be asleep in a poll without a timeout and would not notice the new entry by
  // itself.
  g_main_context_wakeup(context);
  return true;
}

LParam SendMessage(TargetId target, uint32_t message, WParam wparam, LParam lparam) {
  Layer& layer = TheLayer();
  auto state = std::make_shared<SendState>();
  GMainContext* context;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    MessageTarget* found = FindTarget(layer, target);
    if (found == nullptr) return 0;
    if (OnUiThread(layer)) {
      // Null marks a call from the UI thread. Waiting there would deadlock, as only that thread
      // dispatches; the direct call runs ahead of messages still queued.
      context = nullptr;
    } else {
      layer.queue.push_back(Envelope{target, message, wparam, lparam, nullptr, state});
      context = layer.context;
    }
  }
  if (context == nullptr) {
    // The UI thread's own send is a direct call, as a nested handler would expect.
    MessageTarget* found;
    {
      std::lock_guard<std::mutex> guard(layer.lock);
      found = FindTarget(layer, target);
    }
    return found != nullptr ? found->HandleMessage(message, wparam, lparam) : 0;
  }
  g_main_context_wakeup(context);
  std::unique_lock<std::mutex> guard(state->lock);
  // There is no timeout: the wait ends through the dispatch, the target's destructor or
  // ShutdownMessageLoop.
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
