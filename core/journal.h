// The journal: the launcher's in-memory diagnostic text. Never written to disk.
// Thread-safe: any thread may add a line.
#pragma once

#include <string>

#include "platform/printf_format.h"

namespace brimvale {

// Appends one line (printf-style), cut to 8188 characters, followed by CR LF.
void LogLine(const char* format, ...) BRIMVALE_PRINTF_FORMAT(1, 2);

// Reserves room for the journal text (start-up reserves 4096 characters).
void ReserveJournal(size_t characters);

// A copy of the whole journal (for a debug view and for tests).
std::string JournalText();

// Tests only: empties the journal.
void ClearJournalForTesting();

}  // namespace brimvale
