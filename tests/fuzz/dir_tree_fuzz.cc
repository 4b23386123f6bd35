// Input: a 52-byte header (its counts and sizes are taken as the harness builds them), then a
// byte giving the number of 17-byte block entries, a byte giving the number of 8-byte level
// entries, those entries, and the rest as the item tree. The harness compresses the parts so
// the loader's structural checks and the walks see the fuzzed bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/exercise.h"
#include "tools/common/lzma_encoder.h"

namespace {

using namespace brimvale::patch;

bool Encode(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  return brimvale::tools::lzma_encode_raw(data, size, {.level = 0, .dictionary = 0, .end_mark = true}, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kDirHeaderSize + 2) return 0;
  DirHeader h = DirHeader::Parse(data);
  const size_t blocks = data[kDirHeaderSize] * size_t{kBlockEntrySize};
  const size_t levels = data[kDirHeaderSize + 1] * size_t{kLevelEntrySize};
  const uint8_t* p = data + kDirHeaderSize + 2;
  size_t left = size - kDirHeaderSize - 2;
  if (blocks + levels > left || left - blocks - levels > kTreeAreaSize) return 0;
  std::vector<uint8_t> block_stream, level_stream, tree_stream;
  if ((blocks && !Encode(p, blocks, &block_stream)) ||
      (levels && !Encode(p + blocks, levels, &level_stream)) ||
      !Encode(p + blocks + levels, left - blocks - levels, &tree_stream)) {
    return 0;
  }
  h.tree_size = static_cast<uint32_t>(left - blocks - levels);
  h.tree_stream_size = static_cast<uint32_t>(tree_stream.size());
  h.block_stream_size = static_cast<uint32_t>(block_stream.size());
  h.level_stream_size = static_cast<uint32_t>(level_stream.size());
  // Counts stay as fuzzed when the low bit of the stamp says so, else they match the tables.
  if ((h.pack_layout_stamp & 1) == 0) {
    h.block_count = static_cast<uint32_t>(blocks / kBlockEntrySize);
    h.level_entry_count = static_cast<uint32_t>(levels / kLevelEntrySize);
    h.level_count %= 4;
  }
  std::vector<uint8_t> image(kDirHeaderSize);
  h.Serialize(image.data());
  image.insert(image.end(), tree_stream.begin(), tree_stream.end());
  image.insert(image.end(), block_stream.begin(), block_stream.end());
  image.insert(image.end(), level_stream.begin(), level_stream.end());

  PatchClient client;
  if (client_open_image(&client, image.data(), image.size()) == 0) brimvale::fuzz::Exercise(&client);
  client_close(&client);
  return 0;
}
