#include "ui/win32/app/message_loop.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace brimvale::ui {
namespace {

std::recursive_mutex g_module_lock;
std::optional<std::map<DWORD, MessageLoop*>> g_loops;

}  // namespace

void MessageLoop::AddMessageFilter(MessageFilter* filter) {
  if (std::find(filters_.begin(), filters_.end(), filter) == filters_.end()) filters_.push_back(filter);
}

void MessageLoop::RemoveMessageFilter(MessageFilter* filter) { std::erase(filters_, filter); }

void MessageLoop::Offer(const MSG* message) {
  // A filter may remove itself (or another) meanwhile: walk a copy, skip those gone.
  std::vector<MessageFilter*> chain(filters_.rbegin(), filters_.rend());
  for (MessageFilter* filter : chain) {
    if (std::find(filters_.begin(), filters_.end(), filter) != filters_.end())
      filter->PreTranslateMessage(message);
  }
}

int MessageLoop::Run() {
  MSG message;
  for (;;) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == -1) continue;
    if (got == 0) return static_cast<int>(message.wParam);
    Offer(&message);
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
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
  return g_loops->emplace(GetCurrentThreadId(), loop).second;
}

void UnregisterMessageLoop() {
  std::lock_guard<std::recursive_mutex> hold(g_module_lock);
  if (g_loops) g_loops->erase(GetCurrentThreadId());
}

MessageLoop* GetMessageLoop() {
  std::lock_guard<std::recursive_mutex> hold(g_module_lock);
  if (!g_loops) return nullptr;
  auto it = g_loops->find(GetCurrentThreadId());
  return it == g_loops->end() ? nullptr : it->second;
}

}  // namespace brimvale::ui
