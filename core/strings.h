// The string table: the launcher's user-visible texts by id (1000 to 1070, 1090, 1091, 1100, 1101), UTF-8.
// Thread-safe: the table is constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brimvale {

// The ids of resources/strings.txt, named by what the text says.
enum TextId : uint32_t {
  kTextAppName = 1000,
  kTextErrorCaption = 1001,
  kTextErrorNumbered = 1002,
  kTextWarningCaption = 1003,
  kTextOk = 1004,
  kTextCancel = 1005,
  kTextAbort = 1006,
  kTextEnd = 1007,
  kTextCheckingVersion = 1008,
  kTextNoVersionInfo = 1009,
  kTextUpdateDownloaded = 1010,
  kTextSelfUpdateRetry = 1011,
  kTextFetchingServers = 1012,
  kTextServersRetry = 1013,
  kTextDownloadingUpdate = 1014,
  kTextServerGood = 1015,
  kTextServerBusy = 1016,
  kTextServerMaintenance = 1017,
  kTextServerFull = 1018,
  kTextServer = 1019,
  kTextRegion = 1020,
  kTextVersion = 1021,
  kTextConnecting = 1022,
  kTextConnectFailed = 1023,
  kTextMainIndexFailed = 1024,
  kTextMainIndexInvalid = 1025,
  kTextDownloading = 1026,
  kTextThreadStartFailed = 1027,
  kTextNoDesktopPath = 1028,
  kTextFirstRun = 1029,
  kTextCopyFailed = 1030,
  kTextChooseInstallFolder = 1031,
  kTextNotOnDesktop = 1032,
  kTextShortcutFailed = 1033,
  kTextInstallFolderExists = 1034,
  kTextInstallFolderFailed = 1035,
  kTextTempFileFailed = 1036,
  kTextInstallFailed = 1037,
  kTextInstall = 1038,
  kTextDownloadComplete = 1039,
  kTextDownloadError = 1040,
  kTextMoveFailed = 1041,
  kTextGameArgumentsFailed = 1042,
  kTextGameStartFailed = 1043,
  kTextNoMainDir = 1044,
  kTextMainWindowFailed = 1045,
  kTextChoosingServer = 1046,
  kTextNoSpaceInstall = 1047,
  kTextSocketInitFailed = 1048,
  kTextFileNotFound = 1049,
  kTextNoSpaceUpgrade = 1050,
  kTextOleInitFailed = 1051,
  kTextFolderFailed = 1052,
  kTextNoSpaceAfter = 1053,
  kTextComInitFailed = 1054,
  kTextNoHostName = 1055,
  kTextTitle = 1056,
  kTextSelectResolution = 1057,
  kTextWriteSettingsFailed = 1058,
  kTextNoDownloadServer = 1059,
  kTextReorganising = 1060,
  kTextRetryCountdown = 1061,
  kTextUpdateError = 1062,
  kTextUpdatingHeader = 1063,
  kTextReleaseRefused = 1064,
  kTextHttpWrongRange = 1065,
  kTextHttpWholeFile = 1066,
  kTextHttpErrorStatus = 1067,
  kTextHttpShortBody = 1068,
  kTextHttpRedirect = 1069,
  kTextHttpBadCurrent = 1070,
  kTextUpdateHostUnreachable = 1090,  // %d = seconds to the next try
  kTextVerifying = 1091,
  kTextNoAutomaticRetry = 1100,  // a refused release: the player retries
  kTextDiskFull = 1101,
};

// The text of id; empty when the id has none.
std::string LoadText(TextId id);

// Copies the text of id into buffer: at most capacity - 1 characters (Unicode characters) and
// at most buffer_size - 1 bytes, never part of a character, always terminated. Returns the
// number of characters copied; 0 when the id has no text or nothing fits.
size_t LoadTextInto(TextId id, char* buffer, size_t buffer_size, size_t capacity);
// The same for a buffer of capacity bytes.
size_t LoadTextInto(TextId id, char* buffer, size_t capacity);

}  // namespace brimvale
