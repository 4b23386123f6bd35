// The user-interface thread's message loop: the GLib main loop with every GDK event offered to
// a chain of pre-translation filters before GTK dispatches it (the main window's filter hands
// keyboard events on to the controller and from there to the embedded browser). A filter only
// looks: the event is always dispatched afterwards.
// Also the window-module state: the registry of message loops per thread, under one lock.
// A loop and its filters are used on their own thread only; the registry from any thread.
#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace brimvale::ui {

class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  virtual void PreTranslateMessage(GdkEvent* event) = 0;
};

class MessageLoop {
 public:
  MessageLoop() = default;
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Filters are offered events last-added first; adding one twice has no effect.
  void AddMessageFilter(MessageFilter* filter);
  void RemoveMessageFilter(MessageFilter* filter);

  // Runs until Quit and returns its code. A Quit before Run ends the next Run at once.
  int Run();
  void Quit(int code);

 private:
  static void Dispatch(GdkEvent* event, gpointer self);

  std::vector<MessageFilter*> filters_;
  GMainLoop* loop_ = nullptr;
  bool quit_ = false;
  int exit_code_ = 0;
};

// The window-module state. Register/Unregister act for the calling thread.
void InitWindowModule();
void TermWindowModule();
[[nodiscard]] bool RegisterMessageLoop(MessageLoop* loop);  // false when this thread already has one
void UnregisterMessageLoop();
MessageLoop* GetMessageLoop();  // the calling thread's loop, or null

// Ends the calling thread's loop with code (no effect without one).
void PostQuitMessage(int code);

}  // namespace brimvale::ui
