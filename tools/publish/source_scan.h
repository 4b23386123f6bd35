// Scanning the source tree: which files and directories there are, what each is called in the
// repository and how it travels; then reading every file for its checksum and hashes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/publish/entry.h"

namespace brimvale::tools::publish {

// Whether one of the --extract globs matches: a glob without "/" matches the file name, one
// with "/" the path below the source; case is ignored.
bool MatchesExtract(const std::vector<std::string>& patterns, const std::string& name,
                    const std::string& rel);

// A name the formats and the engine's paths can carry: valid UTF-8, no "\" (the separator of
// repository paths) and no control characters.
bool NameIsStorable(const std::string& name);

// Fills tree->entries and tree->top from tree->root, in name order, directories after the
// files of their parent. Refuses (with the path in *error) anything the repository cannot hold.
[[nodiscard]] bool ScanSource(const std::vector<std::string>& extract, uint64_t block_threshold,
                              SourceTree* tree, std::string* error);

// Reads every file once for its node checksum, its hash and (block files) one hash per block
// of BLOCK_SIZE, on JOBS threads.
[[nodiscard]] bool HashSource(uint32_t block_size, unsigned jobs, std::FILE* progress, uint64_t total_bytes,
                              SourceTree* tree, std::string* error);

}  // namespace brimvale::tools::publish
