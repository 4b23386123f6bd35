// Child processes: started without a shell, waited for, or watched from the event loop; and
// the end of our own process.
// Thread-safe: every function may be called from any thread; a watch's callback runs on the
// event loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace brimvale::platform {

// The system's id of a child process.
using ProcessId = int64_t;

struct ProcessStart {
  std::vector<std::string> argv;  // argv[0] is the program, as given
  bool search_path = false;       // a program name without a separator is looked up on PATH
  std::string directory;          // the child's current directory; empty: ours
  // The one handle the child gets besides the standard streams, under the same value (the
  // instance lock, which the game keeps); kNoHandle: none.
  NativeHandle inherited = kNoHandle;
};

// Starts the program with our environment and the system's default signal handling. Returns 0
// or the error number (ENOENT for a missing program, ...); *id (optional) gets the child's id.
[[nodiscard]] int StartProcess(const ProcessStart& start, ProcessId* id = nullptr);

// Waits for the child to end. True with its exit status (255 and below; an end by a signal is
// 128 plus the signal's number).
[[nodiscard]] bool WaitForProcess(ProcessId id, int* exit_status = nullptr);

// The event loop reaps the child when it ends and then calls on_exit (when given) on its
// thread with the exit status, as WaitForProcess gives it.
void WatchProcess(ProcessId id, std::function<void(int exit_status)> on_exit = nullptr);

// Hands a web address to the user's own browser: `xdg-open` on Linux (watched, so it is
// reaped), the shell's "open" verb on Windows. 0 or an errno-like code. The caller decides
// which addresses may go.
[[nodiscard]] int OpenInUserBrowser(const std::string& url);

// Makes every handle above the standard streams one that children do not inherit: libraries
// (the browser engine's allocator, the transfer library's wake-up pair) open some without it.
void MarkHandlesNotInherited();

// Ends the process at once, without the orderly shutdown (buffered standard streams are
// flushed).
[[noreturn]] void ExitProcessNow(int code);

// The processors online, at least 1.
unsigned ProcessorCount();

}  // namespace brimvale::platform
