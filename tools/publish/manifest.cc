/*
 * Writes a version's settings and content hashes as lines of text and reads them back for the next
 * update. FormatManifest puts the magic line first, then the settings, then each file's item line
 * with its block hashes right behind it where it has them. ParseManifest depends on that order: a
 * blocks line opens a run that must be completed before another kind of line is accepted. Node
 * offsets are the keys that tie the hashes to the item tree.
 */
#include "tools/publish/manifest.h"

#include <climits>
#include <cstdio>

namespace brimvale::tools::publish {
namespace {

namespace p = brimvale::patch;

constexpr const char* kManifestMagic = "brimvale-publish manifest 1";

}  // namespace

// Fills *manifest while reading, so after a failure it may be partly filled. Settings without a
// line keep their defaults, and unknown keys, version among them, are skipped.
bool ParseManifest(const std::string& text, Manifest* manifest, std::string* error) {
  size_t pos = 0;
  bool first = true;
  BlockManifest* blocks = nullptr;
  size_t blocks_left = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      // Leaves first set, so a wrong magic line ends in the same error as an empty text.
      if (line != kManifestMagic) break;
      first = false;
      continue;
    }
    char word[32] = "", hash_text[80] = "";
    unsigned long long a = 0, b = 0, c = 0;
    bool ok = true;
    if (std::sscanf(line.c_str(), "%31s", word) != 1) continue;
    std::string key = word;
    Hash hash;
    // After "blocks 96 65536 3" the next three lines that are not blank must be block lines, or
    // the manifest is refused as damaged.
    if (blocks_left > 0) {
      ok = key == "block" && std::sscanf(line.c_str(), "block %79s", hash_text) == 1 &&
           ParseHash(hash_text, &hash);
      if (ok) blocks->hashes.push_back(hash);
      if (ok && --blocks_left == 0) blocks = nullptr;
    } else if (key == "block_threshold") {
      ok = std::sscanf(line.c_str(), "block_threshold %llu", &a) == 1;
      manifest->block_threshold = a;
    } else if (key == "block_size") {
      ok = std::sscanf(line.c_str(), "block_size %llu", &a) == 1 && a > 0 && a <= UINT32_MAX;
      manifest->block_size = static_cast<uint32_t>(a);
    } else if (key == "extract") {
      // Takes the rest of the line as it stands, since a pattern may contain spaces that sscanf
      // would stop at.
      ok = line.size() >= 8 && line.compare(0, 8, "extract ") == 0;
      if (ok) manifest->extract_patterns.push_back(line.substr(8));
    } else if (key == "item") {
      // The path behind the hash is not read; the offset alone identifies the item.
      ok = std::sscanf(line.c_str(), "item %llu %79s", &a, hash_text) == 2 && a < p::kTreeAreaSize &&
           ParseHash(hash_text, &hash);
      if (ok) manifest->hashes[static_cast<uint32_t>(a)] = hash;
    } else if (key == "blocks") {
      ok = std::sscanf(line.c_str(), "blocks %llu %llu %llu", &a, &b, &c) == 3 && a < p::kTreeAreaSize &&
           b > 0 && b <= UINT32_MAX && c < (1ull << 32);
      if (ok) {
        // The pointer stays valid through the run, as unordered_map does not move its elements and
        // nothing is inserted meanwhile.
        blocks = &manifest->block_hashes[static_cast<uint32_t>(a)];
        blocks->block_size = static_cast<uint32_t>(b);
        blocks->hashes.clear();
        blocks_left = static_cast<size_t>(c);
        if (blocks_left == 0) blocks = nullptr;
      }
    }
    if (!ok) {
      *error = "damaged line \"" + line + "\"";
      return false;
    }
  }
  // Hashes still owed here mean the text was cut off inside a run of blocks.
  if (first || blocks_left > 0) {
    *error = "not a manifest of this publisher";
    return false;
  }
  return true;
}

std::string FormatManifest(uint32_t version, uint64_t block_threshold, uint32_t block_size,
                           const std::vector<std::string>& extract, const std::vector<Entry>& entries) {
  std::string text = std::string(kManifestMagic) + "\n";
  text += "version " + Hex32(version) + "\n";
  text += "block_threshold " + std::to_string(block_threshold) + "\n";
  text += "block_size " + std::to_string(block_size) + "\n";
  for (const auto& pattern : extract) text += "extract " + pattern + "\n";
  for (const Entry& e : entries) {
    if (e.is_dir) continue;
    text += "item " + std::to_string(e.offset) + " " + HashHex(e.hash) + " " + e.rel + "\n";
    if (e.cls == Class::kBlocks) {
      text += "blocks " + std::to_string(e.offset) + " " + std::to_string(e.block_size) + " " +
              std::to_string(e.block_hashes.size()) + "\n";
      for (const Hash& h : e.block_hashes) text += "block " + HashHex(h) + "\n";
    }
  }
  return text;
}

}  // namespace brimvale::tools::publish
