/*
 * Builds version records and searches files for them. The encoder writes a marker, four numbers
 * and their complement; the finder reads a file in chunks, looks for the marker and lets Decode
 * confirm each candidate. A marker without a matching complement is passed over and the search
 * goes on behind it.
 */
#include "platform/version_record.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/file.h"

namespace brimvale::platform {
namespace {

constexpr size_t kMagicSize = 16;
constexpr size_t kChunk = 1 << 20;

// Kept scrambled, so that the reader's own code never holds the marker and a file that links
// this reader is not mistaken for a carrier of a record.
std::array<char, kMagicSize> Magic() {
  static constexpr unsigned char kScrambled[kMagicSize] = {0x18, 0x08, 0x13, 0x17, 0x0c, 0x1b, 0x16, 0x1f,
                                                           0x74, 0x1c, 0x13, 0x16, 0x1f, 0x0c, 0x1f, 0x08};
  std::array<char, kMagicSize> magic{};
  for (size_t i = 0; i < kMagicSize; ++i) magic[i] = static_cast<char>(kScrambled[i] ^ 0x5A);
  return magic;
}

bool Decode(const char* record, FileVersion* version) {
  const auto* numbers = reinterpret_cast<const unsigned char*>(record + kMagicSize);
  for (size_t i = 0; i < 8; ++i) {
    if (static_cast<unsigned char>(~numbers[i]) != numbers[8 + i]) return false;
  }
  auto at = [&](size_t i) { return static_cast<uint16_t>(numbers[2 * i] | (numbers[2 * i + 1] << 8)); };
  version->major = at(0);
  version->minor = at(1);
  version->build = at(2);
  version->revision = at(3);
  return true;
}

}  // namespace

std::string EncodeVersionRecord(const FileVersion& version) {
  const auto magic = Magic();
  std::string record(magic.begin(), magic.end());
  const uint16_t fields[4] = {version.major, version.minor, version.build, version.revision};
  std::string numbers;
  for (uint16_t f : fields) {
    numbers += static_cast<char>(f & 0xFF);
    numbers += static_cast<char>(f >> 8);
  }
  record += numbers;
  for (char c : numbers) record += static_cast<char>(~static_cast<unsigned char>(c));
  return record;
}

bool FindVersionRecord(std::string_view path, FileVersion* version) {
  File file = File::Open(path, Access::kRead, Disposition::kOpenExisting);
  if (!file.valid()) return false;
  const auto magic = Magic();
  // Chunks overlap by one record less a byte, so a record across a boundary is still seen.
  std::vector<char> buffer(kChunk + kVersionRecordSize);
  size_t kept = 0;
  for (;;) {
    long long n = file.Read(buffer.data() + kept, kChunk);
    if (n < 0) return false;
    const size_t filled = kept + static_cast<size_t>(n);
    const char* begin = buffer.data();
    const char* end = begin + filled;
    for (const char* at = begin;; ++at) {
      at = std::search(at, end, magic.begin(), magic.end());
      // A marker too close to the end is left for the next round. With 20 bytes remaining, those
      // 20 are among the 31 carried over, and the next read completes the record.
      if (at == end || static_cast<size_t>(end - at) < kVersionRecordSize) break;
      FileVersion found;
      if (Decode(at, &found)) {
        *version = found;
        return true;
      }
    }
    // The end of the file is checked after the search, once the carried bytes have been looked at
    // again.
    if (n == 0) return false;
    kept = std::min(filled, kVersionRecordSize - 1);
    std::copy(end - kept, end, buffer.data());
  }
}

}  // namespace brimvale::platform
