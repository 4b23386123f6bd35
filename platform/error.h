// The system's words for an error number.
// Thread-safe and async-signal-safe (a fixed table: no allocation, no locale).
#pragma once

namespace brimvale::platform {

// "No such file or directory" for ENOENT, ...; null for a number the system has no words for.
const char* ErrorText(int error);

}  // namespace brimvale::platform
