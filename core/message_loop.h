// The message layer: window-like targets with ids on the platform's event loop.
// Workers reach the user interface only through it: Post (any thread, never waits), Send (a
// worker waits until the UI thread has handled the message and gets its result), and timers
// with ids that arrive as kTimerMessage. A GTK front end runs on the same loop; a headless
// test runs the loop itself.
// Thread-safe: PostMessage, SendMessage and IsTarget from any thread; everything else (targets,
// timers, ShutdownMessageLoop) on the UI thread, the thread that creates the first target.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/system_names.h"

namespace brimvale {

using TargetId = uint64_t;  // 0 = none
using WParam = uintptr_t;
using LParam = intptr_t;

// Frees the heap object a dropped message carries in its lparam.
using PayloadDeleter = void (*)(LParam lparam);

// The message id of a timer tick; wparam holds the timer's id.
inline constexpr uint32_t kTimerMessage = 0x0113;

class MessageTarget {
 public:
  MessageTarget();
  // Kills the timers and drops what is still queued for this target (its deleters run,
  // waiting senders get 0).
  virtual ~MessageTarget();
  MessageTarget(const MessageTarget&) = delete;
  MessageTarget& operator=(const MessageTarget&) = delete;

  TargetId id() const { return id_; }

  // Starts or restarts the timer timer_id (any value): kTimerMessage every interval_ms
  // (at least 1) until KillTimer. False when the event loop cannot take it.
  [[nodiscard]] bool SetTimer(uint32_t timer_id, uint32_t interval_ms);
  bool KillTimer(uint32_t timer_id);  // false when no such timer runs

  // Called on the UI thread. The handler may destroy its own target.
  virtual LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) = 0;

 private:
  TargetId id_;
  std::map<uint32_t, uint64_t> timers_;  // timer id -> event source id
};

// Queues a message for target, in order with every other post and send. The payload (when
// deleter is given, lparam is a heap object) changes owner with the call: the receiver owns
// it when the message is handled; when the target is gone the message is dropped and deleter
// runs. False when the target is already gone (deleter has run).
bool PostMessage(TargetId target, uint32_t message, WParam wparam, LParam lparam,
                 PayloadDeleter deleter = nullptr);

// Posts a heap object; the handler takes it back with TakePayload<T>(lparam).
template <typename T>
bool PostObject(TargetId target, uint32_t message, WParam wparam, std::unique_ptr<T> object) {
  return PostMessage(target, message, wparam, reinterpret_cast<LParam>(object.release()),
                     [](LParam lparam) { delete reinterpret_cast<T*>(lparam); });
}

template <typename T>
std::unique_ptr<T> TakePayload(LParam lparam) {
  return std::unique_ptr<T>(reinterpret_cast<T*>(lparam));
}

// Delivers a message and returns the handler's result. On the UI thread the handler is called
// directly; from another thread the caller waits until the UI thread has handled it, in order
// with the posts before it. 0 when the target is gone or the layer shuts down. Never call it
// from a thread the UI thread may be waiting for.
LParam SendMessage(TargetId target, uint32_t message, WParam wparam, LParam lparam);

// Whether target exists (it may be gone a moment later unless asked on the UI thread).
bool IsTarget(TargetId target);

// Drops everything still queued (deleters run, waiting senders get 0), for the end of the
// process. Targets destroyed afterwards make later posts and sends fail at once.
void ShutdownMessageLoop();

}  // namespace brimvale
