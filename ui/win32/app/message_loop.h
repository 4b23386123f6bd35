// The user-interface thread's message loop: every message taken from the queue is offered to a
// chain of pre-translation filters (the main window's hands it to the controller window, and
// that one to the embedded browser) and then always translated and dispatched.
// Also the window-module state: the registry of message loops per thread, under one lock.
// A loop and its filters are used on their own thread only; the registry from any thread.
#pragma once

#include <windows.h>

#include <vector>

namespace brimvale::ui {

class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  virtual void PreTranslateMessage(const MSG* message) = 0;
};

class MessageLoop {
 public:
  // Filters are offered messages last-added first; adding one twice has no effect.
  void AddMessageFilter(MessageFilter* filter);
  void RemoveMessageFilter(MessageFilter* filter);

  // Runs until WM_QUIT and returns its wParam.
  int Run();

 private:
  void Offer(const MSG* message);
  std::vector<MessageFilter*> filters_;
};

// The window-module state. Register/Unregister act for the calling thread.
void InitWindowModule();
void TermWindowModule();
bool RegisterMessageLoop(MessageLoop* loop);  // false when this thread already has one
void UnregisterMessageLoop();
MessageLoop* GetMessageLoop();  // the calling thread's loop, or null

}  // namespace brimvale::ui
