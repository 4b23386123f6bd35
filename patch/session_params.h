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
inline constexpr int kCallbackFinished = 0;      // also the success result
inline constexpr int kCallbackConnecting = 1;
inline constexpr int kCallbackReorganising = 2;  // compaction or scrambling of the data file
inline constexpr int kCallbackDownloading = 3;
inline constexpr int kCallbackUpdatingHeader = 4;
inline constexpr int kCallbackVerifying = 5;  // a repair reads the installed game back first

// Result codes: the session's result, its thread's exit code, the patch log's recorded codes.
inline constexpr int kResultSuccess = 0;
inline constexpr int kResultNoSpaceInstall = 6;    // < 1,200 MiB for a first installation
inline constexpr int kResultNoSpaceUpgrade = 7;    // < 600 MiB for an upgrade, or for scrambling
inline constexpr int kResultNoSpaceAfter = 8;      // < 300 MiB after the update
inline constexpr int kResultNoSpaceCompact = 9;    // < 800 MiB for compaction
inline constexpr int kResultFetchDir = 10;
inline constexpr int kResultFetchItem = 11;
inline constexpr int kResultBlockFile = 12;
inline constexpr int kResultLastBatch = 13;
inline constexpr int kResultCompaction = 14;
inline constexpr int kResultLoadServerDir = 18;
inline constexpr int kResultNoMainDir = 19;
inline constexpr int kResultMerge = 20;
inline constexpr int kResultWriteMapMerge = 21;
inline constexpr int kResultRefreshPack = 23;
inline constexpr int kResultServerOlder = 24;
inline constexpr int kResultPackReadLogic = 26;
inline constexpr int kResultNoConnection = 27;
inline constexpr int kResultNetworkTimeout = 28;
inline constexpr int kResultOpenFile = 29;
inline constexpr int kResultWriteFile = 30;
inline constexpr int kResultReadFile = 31;
inline constexpr int kResultMoveFile = 32;
inline constexpr int kResultDirChecksum = 33;
inline constexpr int kResultNoMemory = 34;
inline constexpr int kResultDecode = 35;
inline constexpr int kResultNoHost = 36;
inline constexpr int kResultVersionMismatch = 37;
inline constexpr int kResultRelease = 39;  // a signed release refused: signature, version, hash, rollback, expiry
// A web server's answers that say what went wrong (the patch log has the request).
inline constexpr int kResultHttpWrongRange = 40;    // a range answered with another range
inline constexpr int kResultHttpWholeFile = 41;     // a range answered with the whole file (200)
inline constexpr int kResultHttpErrorStatus = 42;   // an error status, such as 503 unavailable
inline constexpr int kResultHttpShortBody = 43;     // a reply that ended before its length
inline constexpr int kResultHttpRedirect = 44;      // a redirect to where the base's rule does not allow
inline constexpr int kResultHttpBadCurrent = 45;    // `current` names no release folder

}  // namespace brimvale::patch
