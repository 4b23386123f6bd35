// The parts of named locks that every system shares: names and their hashes.
#include <sodium.h>

#include "platform/named_lock.h"

namespace brimvale::platform {
namespace {

constexpr size_t kMaxLockName = 200;

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

std::string LockFileName(std::string_view name) {
  if (name.size() <= kMaxLockName) return std::string(name);
  size_t cut = name.find('_');
  if (cut == std::string_view::npos) return Sha256Hex(name).substr(0, 32);
  return std::string(name.substr(0, cut + 1)) + Sha256Hex(name.substr(cut + 1)).substr(0, 32);
}

}  // namespace brimvale::platform
