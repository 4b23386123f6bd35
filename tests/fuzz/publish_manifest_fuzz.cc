// main.manifest as an update reads it from the previous version's folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/publish/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale::tools::publish;
  Manifest manifest;
  std::string error;
  const bool ok = ParseManifest(std::string(reinterpret_cast<const char*>(data), size), &manifest, &error);
  if (!ok && error.empty()) __builtin_trap();
  if (ok) {
    // An update splits block files by these; a zero would divide by it.
    if (manifest.block_size == 0) __builtin_trap();
    for (const auto& [offset, blocks] : manifest.block_hashes) {
      if (blocks.block_size == 0) __builtin_trap();
    }
  }
  return 0;
}
