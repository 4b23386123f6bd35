/*
 * Builds the release manifest text from the encoded directory image and the scanned tree. Version
 * and layout stamp are parsed back out of the image, so they agree with the bytes that dir_hash
 * covers. The entries must already carry their hashes, and the image must hold a full header.
 */
#include "tools/publish/release.h"

#include "patch/format.h"
#include "patch/release_manifest.h"

namespace brimvale::tools::publish {

std::string FormatRelease(const std::vector<uint8_t>& dir_image, const SourceTree& tree,
                          std::optional<uint64_t> expires) {
  patch::ReleaseManifest manifest;
  const patch::DirHeader header = patch::DirHeader::Parse(dir_image.data());
  manifest.version = header.version;
  manifest.pack_layout_stamp = header.pack_layout_stamp;
  manifest.expires = expires;
  manifest.dir_hash = patch::content_hash(dir_image.data(), dir_image.size());
  for (const Entry& e : tree.entries) {
    if (e.is_dir) continue;
    // The engine looks items up by the names its tree holds, which may differ from the source's.
    std::string path = e.engine_name();
    // Climbs the parent indexes to the top level, where parent is -1, putting each directory name
    // in front.
    for (int parent = e.parent; parent >= 0; parent = tree.entries[static_cast<size_t>(parent)].parent) {
      path = tree.entries[static_cast<size_t>(parent)].engine_name() + "/" + path;
    }
    if (e.cls == Class::kBlocks) {
      patch::ReleaseBlockFile& file = manifest.block_files[path];
      file.size = e.size;
      file.blocks.assign(e.block_hashes.begin(), e.block_hashes.end());
    } else {
      manifest.items[path] = patch::ReleaseItem{e.hash, static_cast<uint32_t>(e.size)};
    }
  }
  return patch::write_release_manifest(manifest);
}

}  // namespace brimvale::tools::publish
