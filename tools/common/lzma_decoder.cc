/*
 * Expands one headerless LZMA stream with the LZMA SDK into a buffer sized up front. The caller's
 * vector ends up holding the whole output or, on failure, nothing.
 */
#include "tools/common/lzma_decoder.h"

#include <cstdlib>

extern "C" {
#include "LzmaDec.h"
}

namespace brimvale::tools {
namespace {

void* Alloc(void*, size_t size) { return std::malloc(size); }
void Free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {Alloc, Free};

}  // namespace

bool lzma_decode_raw(const uint8_t* data, size_t size, size_t expected_size, std::vector<uint8_t>* out) {
  out->assign(expected_size, 0);
  if (expected_size == 0) return true;
  // lc 3, lp 0, pb 2 and a 16 MiB dictionary, as every repository stream is written.
  const Byte props[LZMA_PROPS_SIZE] = {0x5D, 0x00, 0x00, 0x00, 0x01};
  SizeT dest_length = expected_size;
  SizeT src_length = size;
  ELzmaStatus status;
  SRes res = LzmaDecode(out->data(), &dest_length, data, &src_length, props, LZMA_PROPS_SIZE, LZMA_FINISH_ANY,
                        &status, &g_alloc);
  // A stream whose end marker comes early can still return SZ_OK, so the length written back has
  // to match as well.
  if (res != SZ_OK || dest_length != expected_size) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace brimvale::tools
