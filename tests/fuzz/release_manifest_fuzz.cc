// main.release, the signed release manifest. The whole text and the same bytes fed in pieces
// (cut where the first byte says) must read alike; what reads is written back and reads equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patch/release_manifest.h"

namespace {

using namespace brimvale::patch;

// The maps' sizes are compared before their contents, so looking up each path of a in b is enough:
// with equal counts and unique keys, b can hold no extra path.
bool Equal(const ReleaseManifest& a, const ReleaseManifest& b) {
  if (a.version != b.version || a.pack_layout_stamp != b.pack_layout_stamp || a.expires != b.expires ||
      a.dir_hash != b.dir_hash || a.items.size() != b.items.size() ||
      a.block_files.size() != b.block_files.size()) {
    return false;
  }
  for (const auto& [path, item] : a.items) {
    auto other = b.items.find(path);
    if (other == b.items.end() || other->second.hash != item.hash || other->second.size != item.size)
      return false;
  }
  for (const auto& [path, file] : a.block_files) {
    auto other = b.block_files.find(path);
    if (other == b.block_files.end() || other->second.size != file.size ||
        other->second.blocks != file.blocks) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Runs from 1 to 64 and is never zero, so the feeding loop always advances: byte 0 gives 1, 63
  // gives 64, 200 gives 9.
  const size_t piece = data[0] % 64 + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  ReleaseManifest whole;
  std::string error;
  const bool ok = parse_release_manifest(text, &whole, &error);
  if (!ok && error.empty()) __builtin_trap();

  ReleaseManifestReader reader;
  bool fed = true;
  // Stops at the first refused piece. The min shortens the last piece to what is left, and empty
  // text feeds nothing and goes straight to Finish.
  for (size_t at = 0; at < text.size() && fed; at += piece)
    fed = reader.Feed(text.data() + at, std::min(piece, text.size() - at));
  const bool finished = fed && reader.Finish();
  // Both readers must agree on success, but the contents are compared only when the text was
  // accepted; what a failed parse leaves behind is not checked.
  if (finished != ok || (ok && !Equal(whole, reader.manifest()))) __builtin_trap();
  if (!ok) return 0;

  ReleaseManifest again;
  if (!parse_release_manifest(write_release_manifest(whole), &again, &error) || !Equal(whole, again))
    __builtin_trap();
  return 0;
}
