// The repository publisher: turns a game tree into a published repository folder
// (main.dir, main.pack, main.packblock, and main.manifest, which only the next `update` reads),
// or publishes the next version of one.
//
// Functions here may run many threads (options.jobs) but are themselves called from one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::tools {

inline constexpr const char* kPublishedDirFile = "main.dir";
inline constexpr const char* kPublishedPackFile = "main.pack";
inline constexpr const char* kPublishedPackblockFile = "main.packblock";
inline constexpr const char* kPublishedManifestFile = "main.manifest";

inline constexpr uint64_t kDefaultBlockThreshold = 64ull << 20;
// Small enough that a changed region of a block file moves about twice its own size (a
// region within one or two blocks), large enough that a block still packs well and the
// block table stays small (17 bytes per block).
inline constexpr uint32_t kDefaultBlockSize = 64u << 10;
// The block size of a manifest that names none: what those publishers always used.
inline constexpr uint32_t kUnstatedBlockSize = 1u << 20;
// Small non-empty files of one directory travel together in group blobs.
inline constexpr uint32_t kGroupItemLimit = 64u << 10;
inline constexpr uint32_t kGroupPayloadLimit = 256u << 10;  // a changed head resends its group
inline constexpr uint32_t kGroupMaxItems = 1024;

// Lets another thread (a signal handler) tell whether a run has published: the finished folder
// is renamed to OUT under `mutex`, which sets `published`.
struct PublishGuard {
  std::mutex mutex;
  bool published = false;
};

struct PublishOptions {
  uint32_t version = 0;
  // Files above the threshold are published block by block. Unset: 64 MiB and 64 KiB for a
  // build, the previous version's values for an update.
  std::optional<uint64_t> block_threshold;
  std::optional<uint32_t> block_size;
  // Globs of files installed as real files; a glob without "/" matches the file name, one
  // with "/" the path below the source. Empty: the defaults below.
  std::vector<std::string> extract_patterns;
  int level = 5;      // LZMA level 0..9
  unsigned jobs = 0;  // compression threads; 0 = one per core
  // update only: write a new pack holding only what this version serves (a new pack layout
  // stamp) instead of appending to the previous one.
  bool repack = false;
  // The release manifest's expiry, counted in days from the run; unset: it never expires.
  std::optional<uint32_t> valid_days;
  std::FILE* progress = nullptr;  // progress lines (a terminal); null = quiet
  PublishGuard* guard = nullptr;
};

std::vector<std::string> default_extract_patterns();

struct PublishSummary {
  uint32_t version = 0;
  bool big_change = true;
  uint64_t files = 0, directories = 0, source_bytes = 0;
  uint64_t new_items = 0, changed_items = 0, deleted_items = 0;
  uint64_t groups = 0, block_files = 0, blocks_packed = 0, blocks_kept = 0;
  uint64_t bytes_packed = 0;  // packed bytes appended by this run
  uint64_t pack_size = 0, packblock_size = 0, dir_size = 0;
  uint32_t tree_size = 0;
};

// Publishes SOURCE as a first version into OUT (which must not exist).
[[nodiscard]] bool publish_build(const std::string& source, const std::string& out,
                                 const PublishOptions& options, PublishSummary* summary, std::string* error);

// Publishes SOURCE as the version after the one in PREVIOUS into OUT (which must not exist).
[[nodiscard]] bool publish_update(const std::string& previous, const std::string& source,
                                  const std::string& out, const PublishOptions& options,
                                  PublishSummary* summary, std::string* error);

// "0x06020005" or "100794373".
[[nodiscard]] bool parse_version(const std::string& text, uint32_t* version);

}  // namespace brimvale::tools
