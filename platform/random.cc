/*
 * Turns sixteen bytes from RandomBytes into GUID text, after forcing the version and variant bits.
 */
#include <cstdint>

#include "platform/random.h"

namespace brimvale::platform {

std::string NewGuidHex() {
  uint8_t bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) return std::string();
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (uint8_t b : bytes) {
    // High digit first: a byte 0xAB at index 6 became 0x4B and prints as "4b".
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace brimvale::platform
