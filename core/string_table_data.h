// The compiled-in string table (generated from resources/strings.txt). Read through
// core/strings.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimvale {

struct StringEntry {
  uint32_t id;
  const char* text;  // UTF-8
};

extern const StringEntry kStringTable[];
extern const size_t kStringTableSize;

}  // namespace brimvale
