/*
 * Turns hashes and numbers into text, parses hash text back, and reads exact byte ranges of files
 * for the rest of the publisher. The readers report failure as false with a message in *error.
 * Hash text is lower-case hex both ways, so ParseHash accepts just the form HashHex writes.
 */
#include "tools/publish/common.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace brimvale::tools::publish {

// Call it directly after the failing call, before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string HashHex(const Hash& hash) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : hash) {
    // High half first: 0xa3 becomes 'a', then '3'.
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

bool ParseHash(const std::string& text, Hash* hash) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      char c = text[i * 2 + k];
      // 99 marks anything but 0-9 and a-f, upper case included, and fails the check below.
      unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                          : 99;
      if (d > 15) return false;
      value = value * 16 + d;
    }
    (*hash)[i] = static_cast<uint8_t>(value);
  }
  return true;
}

Hash HashBytes(const uint8_t* data, size_t size) {
  Hash hash;
  crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0);
  return hash;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

bool ReadRange(const std::string& path, uint64_t offset, size_t size, std::vector<uint8_t>* out,
               std::string* error) {
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) {
    *error = Errno(path);
    return false;
  }
  out->resize(size);
  long long got = file.ReadAt(offset, out->data(), size);
  if (got != static_cast<long long>(size)) {
    *error = path + ": changed while it was being published";
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  // The size is taken before the file is opened for reading: a file that shrinks in between fails
  // in ReadRange, one that grows is read up to the old size.
  uint64_t size = 0;
  if (!platform::FileSize(path, &size)) {
    *error = Errno(path);
    return false;
  }
  return ReadRange(path, 0, static_cast<size_t>(size), out, error);
}

}  // namespace brimvale::tools::publish
