/*
 * Converts directory headers between bytes and DirHeader, maps file names to extension codes, and
 * computes the directory checksum and the data scrambling. Parse and Serialize rely on the same
 * fixed offsets, so a change to one must be made in the other. The checksum runs in pieces:
 * dir_image_checksum threads one running value through dir_crc_update, which uses a table built at
 * compile time.
 */
#include "patch/format.h"

#include <array>

namespace brimvale::patch {
namespace {

// An entry's position is its code, and code_is_raw splits the codes at 7, so inserting or
// reordering entries changes what stored codes mean.
constexpr const char* kExtensions[kExtensionCodes] = {
    ".audio",  ".mesh",   ".tex",    ".png",          ".go",  ".animation", ".material", ".jpg",  ".xml",
    ".action", ".item",   ".role",   ".txt",          ".cn3", ".zone",      ".bone",     ".ani",  ".cur",
    ".m2b",    ".module", ".shader", ".shader_final", ".lc",  ".ini",       ".lua",      ".pdb",  ".config",
    ".exe",    ".dll",    ".bmp",    ".mdb",          ".ttf", ".ttc",       ".map",      ".aspx", ".browser",
    ".assets", "",        ".video",  ".animation",
};

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

DirHeader DirHeader::Parse(const uint8_t* b) {
  DirHeader h;
  h.version = Load32(b + 0);
  h.tree_size = Load32(b + 4);
  h.tree_stream_size = Load32(b + 8);
  h.block_count = Load32(b + 12);
  h.block_stream_size = Load32(b + 16);
  h.level_count = Load32(b + 20);
  h.level_entry_count = Load32(b + 24);
  h.level_stream_size = Load32(b + 28);
  h.checksum = Load32(b + 32);
  h.pack_layout_stamp = Load16(b + 36);
  // Kept as they are, so Parse followed by Serialize reproduces all 52 bytes.
  std::memcpy(h.reserved, b + 38, sizeof h.reserved);
  return h;
}

void DirHeader::Serialize(uint8_t* b) const {
  Store32(b + 0, version);
  Store32(b + 4, tree_size);
  Store32(b + 8, tree_stream_size);
  Store32(b + 12, block_count);
  Store32(b + 16, block_stream_size);
  Store32(b + 20, level_count);
  Store32(b + 24, level_entry_count);
  Store32(b + 28, level_stream_size);
  Store32(b + 32, checksum);
  Store16(b + 36, pack_layout_stamp);
  std::memcpy(b + 38, reserved, sizeof reserved);
}

const char* extension_for_code(unsigned code) { return code < kExtensionCodes ? kExtensions[code] : ""; }

unsigned code_for_file_name(const char* name, size_t length, size_t* stem_length) {
  // The first code in table order whose extension is the longest match wins, so ".animation"
  // maps to 5, never 39.
  unsigned best = kCodeNoExtension;
  size_t best_length = 0;
  for (unsigned code = 0; code < kExtensionCodes; ++code) {
    const char* ext = kExtensions[code];
    size_t n = std::strlen(ext);
    // Skipping the empty entry leaves 37 to the default, and n >= length keeps the stem from being
    // empty: ".xml" alone gives 37 with stem length 4, "a.xml" gives 8 with stem length 1.
    if (n == 0 || n >= length || n <= best_length) continue;
    if (equals_ignore_case({name + length - n, n}, {ext, n})) {
      best = code;
      best_length = n;
    }
  }
  if (stem_length) *stem_length = length - best_length;
  return best;
}

uint32_t dir_crc_update(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t dir_image_checksum(const uint8_t* image, size_t size) {
  // The checksum field itself sits in the gap, so storing the result there does not alter it.
  uint32_t crc = dir_crc_update(kCrcStart, image, size < 32 ? size : 32);
  if (size > 36) crc = dir_crc_update(crc, image + 36, size - 36);
  return crc;
}

void scramble_bytes(uint8_t* data, size_t size) {
  // A byte's position plays no part, so a buffer can be processed in pieces. Plain 0x00 becomes
  // 0xC5 after the subtraction and is stored as 0x62.
  for (size_t i = 0; i < size; ++i) data[i] = scramble_byte(data[i]);
}

void unscramble_bytes(uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) data[i] = unscramble_byte(data[i]);
}

}  // namespace brimvale::patch
