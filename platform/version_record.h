// The version record our executables carry (in place of a version resource): a marked block
// of 32 bytes linked in from the brimvale_version_record object library:
//   16 bytes "BRIMVALE.FILEVER", then major, minor, build and revision as 16-bit
//   little-endian numbers, then the bitwise complement of those 8 bytes.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::platform {

struct FileVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t revision = 0;
};

inline constexpr size_t kVersionRecordSize = 32;

// The 32 bytes of the record for version (for the build and for test fixtures).
std::string EncodeVersionRecord(const FileVersion& version);

// Finds the first valid record in the file. False when there is none or the file cannot be
// read; *version is then untouched.
[[nodiscard]] bool FindVersionRecord(std::string_view path, FileVersion* version);

}  // namespace brimvale::platform
