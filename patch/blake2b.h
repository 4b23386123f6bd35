// BLAKE2b with a 32-byte digest and no key: the content hash of signed releases. Our own
// portable 64-bit code, because on the processors we measured it hashes faster than the vector
// code a crypto library picks at start-up, and the decode workers hash every installed byte.
//
// Thread-safety: a hasher is used by one thread at a time; hashers share nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brimvale::patch {

class Blake2b256 {
 public:
  static constexpr size_t kDigestSize = 32;
  static constexpr size_t kBlockSize = 128;
  using Digest = std::array<uint8_t, kDigestSize>;

  Blake2b256() { Reset(); }
  void Reset();
  void Update(const void* data, size_t size);
  // The digest of everything fed since the last Reset; the hasher must be Reset before reuse.
  Digest Final();

 private:
  void Compress(const uint8_t* block, bool last);
  void Count(uint64_t bytes);  // adds to the 128-bit message length

  uint64_t h_[8];
  uint64_t bytes_low_ = 0;  // the message length so far, 128 bits
  uint64_t bytes_high_ = 0;
  uint8_t buffer_[kBlockSize];
  size_t buffered_ = 0;
};

}  // namespace brimvale::patch
