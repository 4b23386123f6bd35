// What the update session gets from the controller and sends back to it: the parameter block
// with its callback, the state codes sent through the callback, and the result codes (the same
// numbers the patch log records).
#pragma once

#include <cstdint>

namespace brimvale::patch {

// Receives the session's states and, last, its result. Called on the session thread.
using SessionCallback = void (*)(void* context, int code);

// Zero-filled by the controller; the session thread copies it and fills host and port.
struct SessionParams {
  char host[128] = {};
  uint32_t port = 0;
  void* context = nullptr;
  SessionCallback callback = nullptr;
};

// Sends code through the parameters' callback, if there is one.
inline void send_callback(const SessionParams* params, int code) {
  if (params && params->callback) params->callback(params->context, code);
}

// States sent through the callback while the session runs.
enum CallbackState : int {
  kCallbackFinished = 0,  // also the success result
  kCallbackConnecting = 1,
  kCallbackReorganising = 2,  // compaction or scrambling of the data file
  kCallbackDownloading = 3,
  kCallbackUpdatingHeader = 4,
  kCallbackVerifying = 5,  // a repair reads the installed game back first
};

// Result codes: the session's result, its thread's exit code, the patch log's recorded codes.
// The numbers are fixed: the journal records them and the player reads them. A value converts to
// int where it is recorded or shown; nothing converts back without saying so.
enum Result : int {
  kResultSuccess = 0,
  kResultNoSpaceInstall = 6,  // < 1,200 MiB for a first installation
  kResultNoSpaceUpgrade = 7,  // < 600 MiB for an upgrade, or for scrambling
  kResultNoSpaceAfter = 8,    // < 300 MiB after the update
  kResultNoSpaceCompact = 9,  // < 800 MiB for compaction
  kResultFetchDir = 10,
  kResultFetchItem = 11,
  kResultBlockFile = 12,
  kResultLastBatch = 13,
  kResultCompaction = 14,
  kResultLoadServerDir = 18,
  kResultNoMainDir = 19,
  kResultMerge = 20,
  kResultWriteMapMerge = 21,
  kResultRefreshPack = 23,
  kResultServerOlder = 24,
  kResultPackReadLogic = 26,
  kResultNoConnection = 27,
  kResultNetworkTimeout = 28,
  kResultOpenFile = 29,
  kResultWriteFile = 30,
  kResultReadFile = 31,
  kResultMoveFile = 32,
  kResultDirChecksum = 33,
  kResultNoMemory = 34,
  kResultDecode = 35,
  kResultNoHost = 36,
  kResultVersionMismatch = 37,
  // A session that a stop request cut short. The repository is left as an interrupted session
  // leaves it; the next session continues. A caller that stopped the session on purpose can
  // ignore it.
  kResultStopped = 38,
  kResultRelease = 39,  // a signed release refused: signature, version, hash, rollback, expiry
  // A web server's answers that say what went wrong (the patch log has the request).
  kResultHttpWrongRange = 40,   // a range answered with another range
  kResultHttpWholeFile = 41,    // a range answered with the whole file (200)
  kResultHttpErrorStatus = 42,  // an error status, such as 503 unavailable
  kResultHttpShortBody = 43,    // a reply that ended before its length
  kResultHttpRedirect = 44,     // a redirect to where the base's rule does not allow
  kResultHttpBadCurrent = 45,   // `current` names no release folder
};

}  // namespace brimvale::patch
