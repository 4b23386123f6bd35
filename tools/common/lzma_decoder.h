// Raw LZMA decoding with the repository's fixed properties, for the maker's tools (reading a
// previous version back) and their tests. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimvale::tools {

// Decodes a raw stream that must produce exactly expected_size bytes from at most size input
// bytes. Returns false on a damaged or short stream.
[[nodiscard]] bool lzma_decode_raw(const uint8_t* data, size_t size, size_t expected_size,
                                   std::vector<uint8_t>* out);

}  // namespace brimvale::tools
