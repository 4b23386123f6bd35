// The repository's on-disk layouts: directory-file header, item tree nodes, block and level
// entries, states and flags, extension codes, the directory checksum and the data-file
// scrambling. Shared by the engine and the maker's tools. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brimvale::patch {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the formats are read in place");

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

inline constexpr uint32_t kTreeAreaSize = 2048000;  // also the maximum tree size
inline constexpr uint32_t kDirHeaderSize = 52;
inline constexpr uint32_t kBlockEntrySize = 17;
inline constexpr uint32_t kLevelEntrySize = 8;
inline constexpr uint32_t kMaxLevels = 64;
inline constexpr uint32_t kMaxPath = 259;  // characters of a path relative to the game directory

// Fixed LZMA properties of every stream: lc 3, lp 0, pb 2, 16 MiB dictionary.
inline constexpr uint8_t kLzmaPropsByte = 0x5D;
inline constexpr uint32_t kLzmaDictionary = 16u << 20;

// Node kinds (first byte of a node); any other value is an item's extension code.
inline constexpr uint8_t kKindDirectory = 0xFF;
inline constexpr uint8_t kKindReserved = 0xFE;
inline constexpr uint8_t kKindVacant = 0xFD;

// Extension codes (an item node's kind byte) that the engine treats on their own.
inline constexpr unsigned kLastRawCode = 7;       // codes 0 to 7 are stored raw in the pack
inline constexpr unsigned kCodeXml = 8;           // ".xml"
inline constexpr unsigned kCodeConfig = 26;       // ".config"
inline constexpr unsigned kCodeNoExtension = 37;  // the name is complete
inline constexpr unsigned kExtensionCodes = 40;   // codes from here on have no extension

// Item states (bits 0-5 of the state byte) and flags.
inline constexpr uint8_t MY_STATE_MAPDATA = 1;
inline constexpr uint8_t MY_STATE_DONE = 2;
inline constexpr uint8_t MY_STATE_NEED = 3;
inline constexpr uint8_t MY_STATE_LIST_FIRST = 4;
inline constexpr uint8_t MY_STATE_LIST_MEMBER = 5;
inline constexpr uint8_t MY_STATE_BLOCKS = 6;
inline constexpr uint8_t MY_STATE_BLOCK_END = 10;  // whole state byte of a run's end entry
inline constexpr uint8_t MY_STATE_MASK = 0x3F;
inline constexpr uint8_t MY_FLAG_REQUIRED = 0x40;
inline constexpr uint8_t MY_FLAG_EXTRACT = 0x80;
inline constexpr uint8_t MY_FLAG_DELETED = 0x01;  // in a node's flags byte

// Field offsets inside a directory node (kind 0xFF); length 22 + name length.
namespace dir_node {
inline constexpr size_t kKind = 0, kParent = 1, kNext = 5, kFlags = 9, kFirstChild = 13, kName = 21;
inline constexpr size_t kFixedSize = 22;
}  // namespace dir_node

// Field offsets inside an item node; length 51 + name length.
namespace item_node {
inline constexpr size_t kKind = 0, kParent = 1, kNext = 5, kFlags = 9, kState = 13, kSize = 14,
                        kRevision = 18, kMtime = 22, kChecksum = 30, kLocation = 34, kPacked = 38, kName = 50;
inline constexpr size_t kFixedSize = 51;
}  // namespace item_node

// The state of an item node (bits 0-5 of its state byte).
inline uint8_t item_state(const uint8_t* node) { return node[item_node::kState] & MY_STATE_MASK; }

// Field offsets inside a block entry (17 bytes).
namespace block_entry {
inline constexpr size_t kState = 0, kFileOffset = 1, kSize = 5, kPackOffset = 9, kPackedSize = 13;
}  // namespace block_entry

// Group blob header in the pack: payload length after decoding, first chained member node.
inline constexpr uint32_t kGroupHeaderSize = 8;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Names and extensions compare ASCII case-insensitively.
inline bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The 52-byte header of a directory file, in file order.
struct DirHeader {
  uint32_t version = 0;
  uint32_t tree_size = 0;
  uint32_t tree_stream_size = 0;
  uint32_t block_count = 0;
  uint32_t block_stream_size = 0;
  uint32_t level_count = 0;
  uint32_t level_entry_count = 0;
  uint32_t level_stream_size = 0;
  uint32_t checksum = 0;
  uint16_t pack_layout_stamp = 0;
  uint8_t reserved[14] = {};

  static DirHeader Parse(const uint8_t* bytes);
  void Serialize(uint8_t* bytes) const;
};

// The extension of an extension code; "" for 37 (the name is complete) and codes 40 and above.
const char* extension_for_code(unsigned code);
// The extension code of a file name (the longest known extension that ends it), or 37.
// *stem_length gets the length of the name without that extension.
unsigned code_for_file_name(const char* name, size_t length, size_t* stem_length);
// Codes 0 to 7 are stored raw in the pack; all others LZMA-compressed.
inline bool code_is_raw(unsigned code) { return code <= kLastRawCode; }

// The directory checksum: reflected CRC-32 (0xEDB88320), register starting at 0xFFFFFFFF,
// no final inversion. Start with kCrcStart and feed pieces.
inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
uint32_t dir_crc_update(uint32_t crc, const void* data, size_t size);
// The checksum of a whole directory file image (bytes 32..35 are skipped).
uint32_t dir_image_checksum(const uint8_t* image, size_t size);

// The data-file scrambling of versions above 0x06020005:
// stored = ((plain - D) mod 256) XOR K. The game client reads with the same constants.
inline constexpr uint32_t kLastPlainVersion = 0x06020005;
inline constexpr uint8_t kScrambleD = 0x3B;
inline constexpr uint8_t kScrambleK = 0xA7;
inline uint8_t scramble_byte(uint8_t plain) {
  return static_cast<uint8_t>((plain - kScrambleD) ^ kScrambleK);
}
inline uint8_t unscramble_byte(uint8_t stored) {
  return static_cast<uint8_t>((stored ^ kScrambleK) + kScrambleD);
}
void scramble_bytes(uint8_t* data, size_t size);
void unscramble_bytes(uint8_t* data, size_t size);

}  // namespace brimvale::patch
