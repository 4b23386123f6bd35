// The event loop of the user-interface thread: timers and the message queue's wake-ups run
// on it, as do child watches and the instance channel. Here it is GLib's default main context,
// so the GTK windows and all of these share one thread; a headless program or test runs that
// context itself.
// Thread-safe: WakeEventLoop from any thread; everything else on the loop's thread.
#pragma once

#include <cstdint>
#include <functional>

namespace brimvale::platform {

using EventSourceId = uint64_t;  // 0 = none

// Calls callback on the loop's thread every interval_ms (at least 1) until it returns false or
// the source is removed, inside nested loops too (a modal box opened by a callback). 0 when
// the loop cannot take it.
EventSourceId AddTimer(uint32_t interval_ms, std::function<bool()> callback);

// Removes a source (its callback may be the one running); false when it is gone already.
bool RemoveEventSource(EventSourceId id);

// The loop's one queue of posted work. has_work is asked on the loop's thread whenever the
// loop polls (it must be cheap and may be asked from inside dispatch_one); dispatch_one
// handles one item per call, so timers and input interleave with the queue, and it keeps
// running inside a nested loop.
struct WorkQueue {
  bool (*has_work)() = nullptr;
  void (*dispatch_one)() = nullptr;
};

// Attaches the queue to the loop; the calling thread becomes the loop's thread. Once per
// process: later calls are ignored.
void AttachWorkQueue(WorkQueue queue);

// Makes the loop ask the queue again (after work was added from another thread).
void WakeEventLoop();

// One round of the loop on the calling thread, for a headless program or a test that runs the
// loop itself: dispatches what is ready, first waiting for something when wait. True when
// something was dispatched.
bool RunEventLoopOnce(bool wait);

}  // namespace brimvale::platform
