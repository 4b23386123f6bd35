// The patch log: launcher.log in the directory current at creation, rotated at 1 MiB with one
// backup (launcher.log.bk), with levels and a recorded result code.
// Thread-safe: any thread may log; create and destroy run on the start-up thread.
#pragma once

#include <cstdint>

#include "platform/printf_format.h"

namespace brimvale {

inline constexpr unsigned kPatchLogInfo = 0;
inline constexpr unsigned kPatchLogProgressFile = 29;
inline constexpr unsigned kPatchLogNetwork = 30;
inline constexpr unsigned kPatchLogError = 31;

// Opens launcher.log for appending in the current directory and writes the start line.
// When it cannot be opened the log stays silent (mask 0).
void create_patch_log();
void destroy_patch_log();

// Writes the formatted text unchanged when the level is enabled. A level-31 line with a
// nonzero code records that code.
void patch_log(unsigned level, unsigned code, const char* format, ...) BRIMVALE_PRINTF_FORMAT(3, 4);

// The recorded code when nonzero, else code.
unsigned final_code(unsigned code);

// The recorded code, and putting back an earlier one: a failure that a retry then overcame
// must not become the cause of whatever fails later.
uint32_t patch_log_recorded_code();
void restore_patch_log_recorded_code(uint32_t code);

// Tests only: the mask, and a way to start over.
uint32_t patch_log_mask();
void reset_patch_log_for_testing();

}  // namespace brimvale
