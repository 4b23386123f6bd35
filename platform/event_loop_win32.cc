// The event loop is the thread's Windows message loop: timers are WM_TIMER of a hidden
// message-only window, and the queue's wake-ups are messages posted to it, so a modal box's
// own message loop runs them too. The loop's thread is the one that first uses the loop.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/event_loop.h"
#include "platform/win32.h"

namespace brimvale::platform {
namespace {

constexpr UINT kWake = WM_APP + 1;

std::mutex g_lock;  // guards g_window's creation and g_posted
HWND g_window = nullptr;
std::deque<std::function<void()>> g_posted;
WorkQueue g_queue;
std::atomic<bool> g_attached{false};
std::atomic<bool> g_wake_pending{false};
// Loop thread only. Shared, so a callback that removes its own timer stays alive while it runs.
std::map<EventSourceId, std::shared_ptr<std::function<bool()>>> g_timers;
EventSourceId g_next_timer = 1;

bool HasWork() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_posted.empty()) return true;
  }
  return g_attached && g_queue.has_work();
}

void PostWake() {
  if (g_wake_pending.exchange(true)) return;
  HWND window;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    window = g_window;
  }
  if (window == nullptr || !::PostMessageW(window, kWake, 0, 0)) g_wake_pending = false;
}

// One item: a posted call first, then one of the queue's.
bool DispatchOne() {
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_posted.empty()) {
      call = std::move(g_posted.front());
      g_posted.pop_front();
    }
  }
  if (call) {
    call();
    return true;
  }
  if (g_attached && g_queue.has_work()) {
    g_queue.dispatch_one();
    return true;
  }
  return false;
}

LRESULT CALLBACK LoopProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TIMER) {
    auto it = g_timers.find(static_cast<EventSourceId>(wparam));
    if (it == g_timers.end()) return 0;
    std::shared_ptr<std::function<bool()>> callback = it->second;
    if (!(*callback)()) RemoveEventSource(static_cast<EventSourceId>(wparam));
    return 0;
  }
  if (message == kWake) {
    g_wake_pending = false;
    DispatchOne();
    if (HasWork()) PostWake();  // one item per message: timers and input come in between
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

HWND LoopWindow() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_window != nullptr) return g_window;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = LoopProc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"BrimvaleEventLoop";
  ::RegisterClassExW(&window_class);
  g_window = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               window_class.hInstance, nullptr);
  if (g_window != nullptr && !g_posted.empty()) ::PostMessageW(g_window, kWake, 0, 0);
  return g_window;
}

}  // namespace

namespace win32 {

void PostToEventLoop(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_posted.push_back(std::move(call));
  }
  PostWake();
}

}  // namespace win32

EventSourceId AddTimer(uint32_t interval_ms, std::function<bool()> callback) {
  HWND window = LoopWindow();
  if (window == nullptr) return 0;
  const EventSourceId id = g_next_timer++;
  if (::SetTimer(window, static_cast<UINT_PTR>(id), interval_ms == 0 ? 1 : interval_ms, nullptr) == 0)
    return 0;
  g_timers[id] = std::make_shared<std::function<bool()>>(std::move(callback));
  return id;
}

bool RemoveEventSource(EventSourceId id) {
  auto it = g_timers.find(id);
  if (id == 0 || it == g_timers.end()) return false;
  ::KillTimer(LoopWindow(), static_cast<UINT_PTR>(id));
  g_timers.erase(it);
  return true;
}

void AttachWorkQueue(WorkQueue queue) {
  if (g_attached) return;
  g_queue = queue;
  LoopWindow();
  g_attached = true;
}

void WakeEventLoop() { PostWake(); }

bool RunEventLoopOnce(bool wait) {
  LoopWindow();
  MSG message;
  bool got = ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0;
  if (!got && DispatchOne()) return true;  // work whose wake-up is still to come
  if (!got && wait) got = ::GetMessageW(&message, nullptr, 0, 0) > 0;
  if (!got) return false;
  ::TranslateMessage(&message);
  ::DispatchMessageW(&message);
  return true;
}

}  // namespace brimvale::platform
