// Crash hooks: a fatal fault or std::terminate on any thread calls one handler, and the report
// writer and the tools it may use after the crash. Everything but InstallCrashHooks is
// async-signal-safe: no allocation, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimvale::platform {

struct CrashInfo {
  int signal = 0;                 // the fault's signal number; 0 for std::terminate
  const char* reason = "";        // std::terminate: the exception that escaped, when known
  const void* details = nullptr;  // the system's record of the fault, or null
  const void* context = nullptr;  // the machine state at the fault, or null
};

// Runs on the thread that crashed (on an alternate stack for a fault, so an overflow is
// reported too); it is expected to end the process.
using CrashHandler = void (*)(const CrashInfo& info);

// Installs handler for faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP here)
// and std::terminate. Process-wide; on the main thread before any other starts.
void InstallCrashHooks(CrashHandler handler);

// Writes the report of a crash into temp_path, made anew without following a link, and renames
// it over path (whatever stands there, a link included, is replaced). The report names the
// executable, the process and thread, the fault or the reason, a backtrace and the loaded
// modules. 0, or the error number of the step that failed (nothing is left at temp_path then).
[[nodiscard]] int WriteCrashReport(const char* path, const char* temp_path, const char* executable,
                                   const CrashInfo& info);

// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY, not empty).
bool DisplayNamed();

// Starts executable with `entry` ("NAME=value") in front of our environment, less the
// variables whose names start one of the entries of `dropped` (null-terminated list of
// "NAME=" prefixes), and waits for it to end.
void RunAndWait(const char* executable, const char* entry, const char* const* dropped);

void WriteStandardError(const char* text, size_t size);

// Ends the process at once with status.
[[noreturn]] void EndProcess(int status);
// Blocks the calling thread for good (another thread reports and ends the process).
[[noreturn]] void BlockForever();

}  // namespace brimvale::platform
