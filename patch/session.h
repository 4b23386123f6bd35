// The update session: brings the installed repository in the current directory to the patch
// server's version and fetches every item the game needs, reporting through the callback of
// its SessionParams and the progress state.
//
// Thread-safety: one session at a time per process, on its own thread; request_session_stop
// may be called from any thread (not from a signal handler).
#pragma once

#include <cstdint>

#include "patch/session_params.h"

namespace brimvale::platform {
class Socket;
}

namespace brimvale::patch {

struct PatchClient;

// The session thread procedure: copies *params, runs one session and returns its result
// (also sent to the callback, last).
Result patch_thread(SessionParams* params);

// Asks the running session to end: its sockets are interrupted, so a network wait ends at once,
// the walks notice it, and the session ends with kResultStopped (or with its own result when it was already
// finishing). Returns false, doing nothing, when no session runs (also in the instant before
// a new session thread has reached patch_thread): a stop never carries over to a later
// session.
bool request_session_stop();
bool session_stop_requested();
// Lets a stop request of the running session interrupt this socket of it; interrupts it at
// once when the stop came first. Does nothing when no session runs.
void interrupt_on_stop(const platform::Socket& socket);

// The process-wide record of the installed repository (engine_state.h; its counters drive the
// progress).
PatchClient& installed_client();

// The walk callback of the counting walk (bytes fetched is 0xFFFFFFFF) and the download walk.
// 0, 11 (an item failed), 12 (a block file failed), kResultStopped.
[[nodiscard]] Result download_item(PatchClient* client, const char* path, uint32_t offset);

// The meaning of a callback or result code, for people.
const char* result_text(int code);
const char* callback_text(int code);

}  // namespace brimvale::patch
