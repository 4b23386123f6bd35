// Random values from the kernel's generator.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace brimvale::platform {

// Fills data with random bytes; false when the kernel's generator is unavailable.
[[nodiscard]] bool RandomBytes(void* data, size_t size);

// A fresh random GUID (version 4) as 32 lowercase hexadecimal digits without separators, in
// field order (Data1, Data2, Data3, Data4); empty when no random source is available.
std::string NewGuidHex();

}  // namespace brimvale::platform
