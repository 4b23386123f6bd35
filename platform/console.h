// The console of a command-line program: whether standard output is a terminal, standard
// output kept for a report while everything else goes to standard error, and the user's
// request to stop (SIGINT or SIGTERM here; Ctrl+C, Ctrl+Break or closing the console on
// Windows).
// Call from the main thread before other threads start; the stop callback runs on a thread
// of its own.
#pragma once

#include <cstdio>
#include <functional>

namespace brimvale::platform {

bool StandardOutputIsTerminal();

// A stream on what standard output was; standard output itself then writes to standard
// error. Null when that cannot be done (standard output is left as it was).
FILE* DivertStandardOutput();

// Calls on_stop with the request's number (the signal, or the console event) every time the
// user asks the program to stop; a broken pipe never ends the program.
void OnStopRequest(std::function<void(int number)> on_stop);

}  // namespace brimvale::platform
