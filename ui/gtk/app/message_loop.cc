/*
 * Puts the filters in front of GTK's own event dispatch and keeps a map from threads to loops, so
 * that a caller can end its thread's loop without holding a pointer to it. Run makes Dispatch the
 * GDK event handler while the GLib loop runs; PostQuitMessage looks the loop up in the map and
 * Quit ends it. The map takes loops only between InitWindowModule and TermWindowModule. It holds
 * plain pointers, so a loop has to be unregistered before it is destroyed.
 */
#include "ui/gtk/app/message_loop.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace brimvale::ui {
namespace {

std::recursive_mutex g_module_lock;
// No value means the module is not set up; an empty map means it is, with no loop registered.
std::optional<std::map<std::thread::id, MessageLoop*>> g_loops;

void DispatchPlain(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

}  // namespace

MessageLoop::~MessageLoop() {
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void MessageLoop::AddMessageFilter(MessageFilter* filter) {
  if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(filter);
}

void MessageLoop::RemoveMessageFilter(MessageFilter* filter) {
  filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

void MessageLoop::Dispatch(GdkEvent* event, gpointer self) {
  auto* loop = static_cast<MessageLoop*>(self);
  // A filter may remove itself (or another) while the event is offered: walk a copy and skip
  // those gone meanwhile.
  std::vector<MessageFilter*> chain(loop->filters_.rbegin(), loop->filters_.rend());
  for (MessageFilter* filter : chain) {
    // Only pointer values are compared, so a filter that removed itself and was destroyed during
    // the walk is never touched.
    if (std::find(loop->filters_.begin(), loop->filters_.end(), filter) != loop->filters_.end()) {
      filter->PreTranslateMessage(event);
    }
  }
  gtk_main_do_event(event);
}

int MessageLoop::Run() {
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  gdk_event_handler_set(&MessageLoop::Dispatch, this, nullptr);
  // g_main_loop_quit does nothing to a loop that is not running yet, so the flag has to carry an
  // earlier Quit to this point.
  if (!quit_) g_main_loop_run(loop_);
  // Dispatch was installed with this object as its data; replacing it keeps later events from
  // reaching a loop that may be gone.
  gdk_event_handler_set(DispatchPlain, nullptr, nullptr);
  quit_ = false;
  return exit_code_;
}

void MessageLoop::Quit(int code) {
  exit_code_ = code;
  quit_ = true;
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

void InitWindowModule() {
  std::lock_guard<std::recursive_mutex> hold(g_module_lock);
  if (!g_loops) g_loops.emplace();
}

void TermWindowModule() {
  std::lock_guard<std::recursive_mutex> hold(g_module_lock);
  g_loops.reset();
}

bool RegisterMessageLoop(MessageLoop* loop) {
  std::lock_guard<std::recursive_mutex> hold(g_module_lock);
  if (!g_loops) return false;
  return g_loops->emplace(std::this_thread::get_id(), loop).second;
}

void UnregisterMessageLoop() {
  std::lock_guard<std::recursive_mutex> hold(g_module_lock);
  if (g_loops) g_loops->erase(std::this_thread::get_id());
}

MessageLoop* GetMessageLoop() {
  std::lock_guard<std::recursive_mutex> hold(g_module_lock);
  if (!g_loops) return nullptr;
  auto it = g_loops->find(std::this_thread::get_id());
  return it == g_loops->end() ? nullptr : it->second;
}

void PostQuitMessage(int code) {
  if (MessageLoop* loop = GetMessageLoop()) loop->Quit(code);
}

}  // namespace brimvale::ui
