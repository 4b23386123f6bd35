// main.release: the release manifest the maker signs (see patch/release_manifest.h), made from
// the directory file just encoded and the content hashes the publisher read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/entry.h"

namespace brimvale::tools::publish {

inline constexpr const char* kPublishedReleaseFile = "main.release";
inline constexpr uint64_t kSecondsPerDay = 86400;

// The manifest's text: every file of TREE by its path of directory-file names, block files
// block by block; EXPIRES in Unix seconds, or none.
std::string FormatRelease(const std::vector<uint8_t>& dir_image, const SourceTree& tree,
                          std::optional<uint64_t> expires);

}  // namespace brimvale::tools::publish
