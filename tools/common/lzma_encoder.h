// Raw LZMA encoding with the repository's fixed properties (lc 3, lp 0, pb 2): the maker's
// tools compress with it, and tests make fixtures with it. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimvale::tools {

struct LzmaOptions {
  int level = 5;            // 0..9
  uint32_t dictionary = 0;  // 0 = 16 MiB, reduced to the input size for small inputs
  bool end_mark = false;    // write the end-of-stream marker
};

// Compresses data into a raw stream (no header, no properties). Returns false on failure.
[[nodiscard]] bool lzma_encode_raw(const uint8_t* data, size_t size, const LzmaOptions& options,
                                   std::vector<uint8_t>* out);

}  // namespace brimvale::tools
