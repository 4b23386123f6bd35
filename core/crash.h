// Crash handling: when a fatal signal arrives or std::terminate runs on any thread, a report is
// written beside the executable, the user is told, and the process ends with status 255.
// Install on the main thread before anything else; the handlers are process-wide afterwards.
#pragma once

#include <string>
#include <string_view>

#include "platform/crash_hook.h"

namespace brimvale {

// What the user is told after a crash starts with this line; the next one names the report with
// its full path (see FormatCrashText).
inline constexpr char kCrashHeadline[] = "Oh, I'm so sorry. Application Crash!";

// -1: the status 255 where statuses have 8 bits, the exit code 0xFFFFFFFF on Windows.
#ifdef _WIN32
inline constexpr int kCrashExitStatus = -1;
#else
inline constexpr int kCrashExitStatus = 255;
#endif

// In the environment of the helper process that shows the crash text in a window; its value is
// the text.
inline constexpr char kCrashBoxVariable[] = "BRIMVALE_CRASH_BOX";

// Test-only: when set at start-up, CrashIfRequestedForTesting() crashes on purpose.
// "1" faults on the calling thread, "thread" lets an exception escape from a worker thread,
// "abort" calls abort().
inline constexpr char kTestCrashVariable[] = "BRIMVALE_TEST_CRASH";

// The report's path for an executable: its full path with ".dmp" appended.
std::string CrashReportPath(std::string_view executable_path);

// Installs the crash hooks (fatal faults, on an alternate stack so a stack overflow of the main
// thread is reported too, and std::terminate). The report goes to CrashReportPath(the running
// executable), or to report_path when given.
void InstallCrashHandlers(const char* report_path = nullptr);

// After a crash, start the running executable again with kCrashBoxVariable set to show the crash
// text, and wait for it, when a display is named in the environment. Without this, or without a
// display, the text goes to stderr only.
void EnableCrashBoxHelper();

// The crash text into out (always terminated, cut to capacity): the headline, then "More
// information has been written into 'REPORT' file." when the report was written (error 0), or
// that it could not be written there and why (error: the errno of the failed open). Returns the
// length. Async-signal-safe.
size_t FormatCrashText(char* out, size_t capacity, const char* report_path, int error);

// The handler itself: writes the report, shows the text, ends the process. Async-signal-safe.
[[noreturn]] void WriteCrashDump(const platform::CrashInfo& info);

// Crashes as kTestCrashVariable asks; returns when it is not set.
void CrashIfRequestedForTesting();

}  // namespace brimvale
