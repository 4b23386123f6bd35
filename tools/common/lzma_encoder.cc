#include "tools/common/lzma_encoder.h"

#include <cstdlib>

extern "C" {
#include "LzmaEnc.h"
}

namespace brimvale::tools {
namespace {

void* Alloc(void*, size_t size) { return std::malloc(size); }
void Free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {Alloc, Free};

}  // namespace

bool lzma_encode_raw(const uint8_t* data, size_t size, const LzmaOptions& options,
                     std::vector<uint8_t>* out) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = options.level;
  uint32_t dictionary = options.dictionary ? options.dictionary : (16u << 20);
  // A small item gets a dictionary no larger than itself: the decoder's 16 MiB window still
  // reads it, and set-up is much cheaper.
  if (options.dictionary == 0 && size < dictionary) {
    dictionary = size < (1u << 12) ? (1u << 12) : static_cast<uint32_t>(size);
  }
  props.dictSize = dictionary;
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.writeEndMark = options.end_mark ? 1 : 0;
  props.numThreads = 1;

  // Incompressible data grows a little; leave room for it.
  SizeT capacity = size + size / 3 + 256;
  out->resize(capacity);
  Byte encoded_props[LZMA_PROPS_SIZE];
  SizeT props_size = LZMA_PROPS_SIZE;
  SRes res = LzmaEncode(out->data(), &capacity, data, size, &props, encoded_props, &props_size,
                        options.end_mark ? 1 : 0, nullptr, &g_alloc, &g_alloc);
  if (res != SZ_OK) {
    out->clear();
    return false;
  }
  out->resize(capacity);
  return true;
}

}  // namespace brimvale::tools
