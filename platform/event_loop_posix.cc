/*
 * Runs timers and the work queue as sources of GLib's default main context. A timer is a timeout
 * source that owns its callback on the heap; the queue is one custom source whose prepare and
 * check steps ask has_work and whose dispatch handles one item. WakeEventLoop only interrupts the
 * poll, after which the queue is asked again.
 */
#include "platform/event_loop.h"

#include <glib.h>

#include <algorithm>

namespace brimvale::platform {
namespace {

WorkQueue g_queue;
GSource* g_queue_source = nullptr;  // attached once, never freed: workers may wake it at exit

gboolean QueuePrepare(GSource*, gint* timeout) {
  *timeout = -1;
  // True makes the source ready without polling; the -1 above sets no deadline, so an empty queue
  // lets the loop sleep.
  return g_queue.has_work();
}

gboolean QueueCheck(GSource*) { return g_queue.has_work(); }

gboolean QueueDispatch(GSource*, GSourceFunc, gpointer) {
  g_queue.dispatch_one();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_queue_funcs = {QueuePrepare, QueueCheck, QueueDispatch, nullptr, nullptr, nullptr};

gboolean TimerFire(gpointer data) {
  // The callback may remove its own source: GLib frees the data only after the call returns.
  auto* callback = static_cast<std::function<bool()>*>(data);
  return (*callback)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

EventSourceId AddTimer(uint32_t interval_ms, std::function<bool()> callback) {
  GSource* source = g_timeout_source_new(std::max<uint32_t>(interval_ms, 1));
  // Without this GLib blocks the source while its own callback runs, and a nested loop would not
  // fire it.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, TimerFire, new std::function<bool()>(std::move(callback)),
                        [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  unsigned id = g_source_attach(source, g_main_context_default());
  g_source_unref(source);  // the context holds it until it is destroyed
  return id;
}

bool RemoveEventSource(EventSourceId id) {
  if (id == 0) return false;
  GSource* source = g_main_context_find_source_by_id(g_main_context_default(), static_cast<unsigned>(id));
  if (source == nullptr) return false;
  g_source_destroy(source);
  return true;
}

void AttachWorkQueue(WorkQueue queue) {
  if (g_queue_source != nullptr) return;
  // Set before the source is attached, because QueuePrepare calls has_work as soon as the loop
  // runs.
  g_queue = queue;
  g_queue_source = g_source_new(&g_queue_funcs, sizeof(GSource));
  g_source_set_can_recurse(g_queue_source, TRUE);
  g_source_set_priority(g_queue_source, G_PRIORITY_DEFAULT);
  g_source_set_name(g_queue_source, "brimvale messages");
  g_source_attach(g_queue_source, g_main_context_default());
}

void WakeEventLoop() { g_main_context_wakeup(g_main_context_default()); }

bool RunEventLoopOnce(bool wait) { return g_main_context_iteration(g_main_context_default(), wait) != FALSE; }

}  // namespace brimvale::platform
