// Small helpers the publisher's units share: content hashes, hex text, errno messages and
// reading a range of a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brimvale::tools::publish {

// BLAKE2b-256 of a file's or a block's content, as the manifest stores it.
using Hash = std::array<uint8_t, 32>;

inline constexpr uint32_t kMaxItemSize = 0xFFFFFFFFu;  // sizes and offsets are 32-bit

std::string Errno(const std::string& what);
std::string HashHex(const Hash& hash);
[[nodiscard]] bool ParseHash(const std::string& text, Hash* hash);
Hash HashBytes(const uint8_t* data, size_t size);  // needs sodium_init()
std::string LowerAscii(std::string text);
std::string Hex32(uint32_t value);  // "0x0602000a"
// Revisions count up and skip 0 when they wrap.
inline uint32_t NextRevision(uint32_t revision) { return revision + 1 == 0 ? 1 : revision + 1; }

// Reads exactly SIZE bytes at OFFSET; a shorter file "changed while it was being published".
[[nodiscard]] bool ReadRange(const std::string& path, uint64_t offset, size_t size, std::vector<uint8_t>* out,
                             std::string* error);
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, std::string* error);

}  // namespace brimvale::tools::publish
