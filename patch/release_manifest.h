// The release manifest `main.release`: what a signed release says every installed byte must
// be. Written by the publisher beside main.dir, signed by the maker with minisign, read by the
// engine before a fresh main.dir replaces the installed one, and by the verify of an installed
// game.
//
// Format 1 is UTF-8 text, one record a line ending in "\n", fields separated by one space:
//
//   brimvale-release 1                      format name and number (always the first line)
//   version 0x06020009                      the repository version (8 hex digits)
//   pack_layout_stamp 3                     the directory file's pack layout stamp
//   expires 1767225600                      optional: Unix seconds after which it is refused
//   dir <hash>                              hash of the exact main.dir bytes served
//   item <hash> <size> <path>               an item's decoded content and size
//   blocks <count> <size> <path>            a block file of size bytes, then count lines:
//   block <hash>                              each block's decoded content, in index order
//   end <items> <block files>               the counts, as the last line
//
// A hash is 64 lower-case hex digits of BLAKE2b-256. A path is relative to the game directory,
// "/"-separated, exactly the names of the directory file (the item names with their
// extensions), and comes last on its line so it may hold blanks. The header records come in
// the order shown, before any item; items and block files follow in any order, each path once.
// A reader refuses another format number, an unknown record, a line over kMaxReleaseLine
// bytes and anything after the end record: the whole file is signed, so nothing in it is
// optional noise.
//
// Thread-safety: no shared state; a reader or manifest is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "patch/blake2b.h"

namespace brimvale::patch {

inline constexpr const char* kReleaseFile = "main.release";
inline constexpr const char* kReleaseSignatureFile = "main.release.minisig";
inline constexpr int kReleaseFormat = 1;

// Bounds for hostile input: a manifest holds at most one line per node of the largest tree
// and per block of the block table, far below these.
inline constexpr size_t kMaxReleaseManifest = 64u << 20;
inline constexpr size_t kMaxReleaseLine = 2048;
inline constexpr size_t kMaxReleaseRecords = 4u << 20;

inline constexpr size_t kReleaseHashSize = Blake2b256::kDigestSize;
using ReleaseHash = Blake2b256::Digest;

// BLAKE2b-256, fed in pieces.
using ContentHasher = Blake2b256;

ReleaseHash content_hash(const void* data, size_t size);
std::string release_hash_hex(const ReleaseHash& hash);

struct ReleaseItem {
  ReleaseHash hash{};
  uint32_t size = 0;
};

struct ReleaseBlockFile {
  uint64_t size = 0;
  std::vector<ReleaseHash> blocks;  // by block index
};

struct ReleaseManifest {
  uint32_t version = 0;
  uint16_t pack_layout_stamp = 0;
  std::optional<uint64_t> expires;  // Unix seconds
  ReleaseHash dir_hash{};
  std::unordered_map<std::string, ReleaseItem> items;             // by "/"-separated path
  std::unordered_map<std::string, ReleaseBlockFile> block_files;  // by "/"-separated path

  // Lookups by a repository path ("\" or "/" separated); null when not listed.
  const ReleaseItem* FindItem(std::string_view path) const;
  const ReleaseBlockFile* FindBlockFile(std::string_view path) const;
  const ReleaseHash* FindBlock(std::string_view path, uint32_t index) const;
};

// The manifest's text, records sorted by path so equal manifests give equal bytes. Paths must
// be valid (no line break); the publisher has checked its tree.
std::string write_release_manifest(const ReleaseManifest& manifest);

// Reads a manifest fed in pieces of any size.
class ReleaseManifestReader {
 public:
  // A hint: the manifest is about this many bytes long, so the item table is sized once.
  void ExpectSize(size_t bytes);
  // Takes the next bytes; false from the first fault on (error() says which line and why).
  bool Feed(const void* data, size_t size);
  // True when the end record was read with nothing after it and no fault.
  bool Finish();
  const std::string& error() const { return error_; }
  // True once the header records (up to the directory file's hash) are read.
  bool header_read() const {
    return expect_ == Expect::kRecord || expect_ == Expect::kBlock || expect_ == Expect::kDone;
  }
  ReleaseManifest& manifest() { return manifest_; }

 private:
  enum class Expect { kMagic, kVersion, kStamp, kExpiresOrDir, kRecord, kBlock, kDone };
  bool Line(std::string_view line);
  bool Fail(std::string why);

  ReleaseManifest manifest_;
  std::string pending_;  // an incomplete line
  std::string error_;
  Expect expect_ = Expect::kMagic;
  uint64_t total_ = 0;
  uint64_t line_number_ = 0;
  size_t records_ = 0;
  ReleaseBlockFile* block_file_ = nullptr;
  uint64_t blocks_left_ = 0;
  bool failed_ = false;
};

// The whole manifest at once; false with *error set.
bool parse_release_manifest(std::string_view bytes, ReleaseManifest* manifest, std::string* error);
// Only its header records (version, stamp, expiry, the directory file's hash), which is all a
// session needs to tell whether a kept release describes the installed directory file.
bool parse_release_header(std::string_view bytes, ReleaseManifest* manifest, std::string* error);

}  // namespace brimvale::patch
