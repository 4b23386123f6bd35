/*
 * Hashes a byte stream in 128-byte blocks. Update gathers input and compresses a block only once
 * more bytes follow it, Final pads and compresses the one left over, and Compress folds each block
 * into the chaining words in h_. The length must be counted before each Compress, which mixes the
 * running total into the block.
 */
#include "patch/blake2b.h"

#include <bit>
#include <cstring>

namespace brimvale::patch {
namespace {

// Serves twice: as the start value of h_ in Reset and as the second half of the working words in
// Compress.
constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};

constexpr int kRounds = 12;
// The message word order of each round; rounds 10 and 11 take the first two again.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

uint64_t LoadLittle64(const uint8_t* p) {
  uint64_t v;
  // memcpy accepts any alignment, which matters because Update passes the caller's own memory
  // straight to Compress.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void Mix(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t x, uint64_t y) {
  a += b + x;
  d = std::rotr(d ^ a, 32);
  c += d;
  b = std::rotr(b ^ c, 24);
  a += b + y;
  d = std::rotr(d ^ a, 16);
  c += d;
  b = std::rotr(b ^ c, 63);
}

}  // namespace

void Blake2b256::Reset() {
  std::memcpy(h_, kIv, sizeof h_);
  h_[0] ^= 0x01010000u | kDigestSize;  // parameter block: fan-out and depth 1, no key
  bytes_low_ = 0;
  bytes_high_ = 0;
  buffered_ = 0;
}

void Blake2b256::Compress(const uint8_t* block, bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLittle64(block + 8 * i);
  uint64_t v[16];
  std::memcpy(v, h_, sizeof h_);
  std::memcpy(v + 8, kIv, sizeof kIv);
  // The byte count makes equal blocks at different positions compress differently; the inverted
  // word sets the last block apart.
  v[12] ^= bytes_low_;
  v[13] ^= bytes_high_;
  if (last) v[14] = ~v[14];
    // Unrolled, every message index is a constant: nearly half again as fast as the loop.
#pragma GCC unroll 12
  for (int round = 0; round < kRounds; ++round) {
    const uint8_t* s = kSigma[round % 10];
    Mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    Mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    Mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    Mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    // The four calls above mix the columns of the 4 by 4 word matrix, these four its diagonals, so
    // a change spreads between columns.
    Mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    Mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    Mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    Mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b256::Count(uint64_t bytes) {
  bytes_low_ += bytes;
  // An unsigned sum smaller than what was added has wrapped, so one is carried into the high word.
  if (bytes_low_ < bytes) ++bytes_high_;
}

void Blake2b256::Update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // The last block is compressed by Final with its flag, so a full block waits in the buffer
  // until more bytes come.
  if (size == 0) return;  // data may be null
  if (buffered_ + size <= kBlockSize) {
    std::memcpy(buffer_ + buffered_, p, size);
    buffered_ += size;
    return;
  }
  if (buffered_ > 0) {
    // More than fill bytes are waiting here, so the block being completed cannot be the last.
    const size_t fill = kBlockSize - buffered_;
    std::memcpy(buffer_ + buffered_, p, fill);
    p += fill;
    size -= fill;
    Count(kBlockSize);
    Compress(buffer_, false);
    buffered_ = 0;
  }
  // Strictly greater: with 256 bytes left, one block is compressed and the other 128 bytes stay
  // for Final.
  while (size > kBlockSize) {
    Count(kBlockSize);
    Compress(p, false);
    p += kBlockSize;
    size -= kBlockSize;
  }
  std::memcpy(buffer_, p, size);
  buffered_ = size;
}

Blake2b256::Digest Blake2b256::Final() {
  // Only the real bytes count towards the length, not the zeros added next.
  Count(buffered_);
  std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
  Compress(buffer_, true);
  Digest digest;
  // Takes each word low byte first whatever the processor's byte order: digest byte 9 is bits 8 to
  // 15 of h_[1].
  for (size_t i = 0; i < kDigestSize; ++i) digest[i] = static_cast<uint8_t>(h_[i / 8] >> (8 * (i % 8)));
  return digest;
}

}  // namespace brimvale::patch
