// A reader of the repository's files written from the formats alone: it shares no code with the
// engine or the publisher (only the LZMA decoder, which both sides use as a library), so where
// either of them misreads the formats, this reader disagrees with it. CheckInstalledGame holds
// an installed game directory against the source tree it was published from and the published
// folder, and names every place where the installation breaks a rule of the formats.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brimvale::testing::formats {

inline constexpr uint32_t kNone = 0xFFFFFFFF;
inline constexpr size_t kTreeArea = 2048000;
inline constexpr size_t kHeaderSize = 52;
inline constexpr size_t kBlockEntry = 17;
inline constexpr size_t kLevelEntry = 8;
inline constexpr uint32_t kLastPlainVersion = 0x06020005;

// The data file's scrambling constants, which the game client shares.
inline constexpr uint8_t kScrambleD = 0x3B;
inline constexpr uint8_t kScrambleK = 0xA7;

// Item states and flags of the state byte.
enum : uint8_t {
  kMapData = 1,
  kDone = 2,
  kNeed = 3,
  kListFirst = 4,
  kListMember = 5,
  kBlocks = 6,
  kBlockEnd = 10,
  kRequired = 0x40,
  kExtract = 0x80,
};

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t{Le32(p + 4)} << 32; }

// The extension of an item's code ("" for 37 and 40 and above).
std::string ExtensionOf(uint8_t code);

// Names compare case-insensitively in ASCII.
std::string Lower(std::string s);

// The CRC of a directory file: every byte but the stored checksum, reflected CRC-32 without
// the final inversion.
uint32_t DirChecksum(const std::string& image);

// One decoded directory file.
struct DirFile {
  uint32_t version = 0, tree_size = 0, block_count = 0, level_count = 0, level_entry_count = 0;
  uint16_t stamp = 0;
  std::vector<uint8_t> tree;  // the whole tree area
  std::vector<uint8_t> blocks, levels;
  // Empty on success, else why the file does not read.
  std::string Load(const std::string& image);
};

struct TreeNode {
  uint32_t offset = 0;
  bool dir = false;
  bool deleted = false;
  std::string path;  // "/"-separated, with the item's extension
};

// Every node a walk reaches (vacant nodes skipped), in pre-order; empty when the tree's links
// leave the tree or loop, with *error set.
std::vector<TreeNode> WalkTree(const std::vector<uint8_t>& tree, uint32_t tree_size, std::string* error);

inline uint8_t Unscramble(uint8_t stored) { return static_cast<uint8_t>((stored ^ kScrambleK) + kScrambleD); }

// What one check of an installed game is held against.
struct GameCheck {
  std::string game;       // the game directory
  std::string published;  // the folder the last session installed from
  std::string source;     // the tree that folder was published from
  // The folder whose block and level tables the map must carry: the last fresh install's or
  // big change's (a small change keeps the map's tables). Empty: `published`.
  std::string tables_from;
  // The data file's length before the last session; with exact_appends the items that session
  // stored must fill [before, end) exactly and the file cannot shrink (a killed run may leave
  // unreferenced bytes, and a repository built again after a kill starts an empty data file).
  std::optional<uint64_t> data_length_before;
  bool exact_appends = true;
  // Node offsets whose real files the last session wrote, so their access time is the item's
  // (an older file was read since, by a verify). Empty with all_fresh: every one.
  std::set<uint32_t> fresh;
  bool all_fresh = false;
};

// Every rule the installation breaks, one line each (empty when it is sound).
std::vector<std::string> CheckInstalledGame(const GameCheck& check);

// Reads a whole file; false when it cannot be opened.
bool ReadWhole(const std::string& path, std::string* out);

}  // namespace brimvale::testing::formats
