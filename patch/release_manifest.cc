/*
 * Reads, writes and searches the text manifest of a release: header lines, then item records and
 * block files, then an end record with counts. Feed cuts the incoming bytes into lines and hands
 * each to Line, where expect_ holds which record may come next and manifest_ collects the result.
 * The first failure sticks, and Finish must follow the last Feed, because only it notices a
 * manifest cut short. The two parse functions drive one reader over a buffer, to the end or only
 * through the header.
 */
#include "patch/release_manifest.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace brimvale::patch {
namespace {

constexpr std::string_view kMagic = "brimvale-release ";
// Characters of a path (the formats' limit counts characters; a UTF-8 one is up to 4 bytes).
constexpr size_t kMaxPathBytes = 259 * 4;

// Manifest paths hold '/' only, as ValidPath refuses a backslash, so a lookup with "a\b" finds its
// entry only after this. Letter case stays as given.
std::string Normalized(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Digit values of the one spelling a hash has (lower-case hex); 0xFF for every other byte. A
// table, because the digits of a hash are random and a branch on each would mostly miss.
constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> table{};
  table.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'a' + 10);
  return table;
}();

// The hash may be partly or wrongly filled when this returns false, so use it only on true. "a7"
// gives the byte 0xA7, while "A7" is refused.
bool ParseHex(std::string_view text, ReleaseHash* hash) {
  if (text.size() != 2 * kReleaseHashSize) return false;
  uint8_t bad = 0;  // collects the 0xF0 bits of a refused byte's entry
  for (size_t i = 0; i < kReleaseHashSize; ++i) {
    const uint8_t high = kHexDigit[static_cast<unsigned char>(text[2 * i])];
    const uint8_t low = kHexDigit[static_cast<unsigned char>(text[2 * i + 1])];
    // A valid digit is at most 0x0F, so only a refused byte can set the upper four bits, and they
    // stay set to the end of the loop.
    bad |= static_cast<uint8_t>(high | low);
    (*hash)[i] = static_cast<uint8_t>(high << 4 | (low & 15));
  }
  return (bad & 0xF0) == 0;  // one spelling only: the file is signed byte for byte
}

// A decimal number without sign, leading zeros or blanks, at most `limit`.
bool ParseDecimal(std::string_view text, uint64_t limit, uint64_t* value) {
  // "0" passes and "007" does not, so each number has one spelling. The value may be written even
  // when it is above the limit and false is returned.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
  return ec == std::errc() && end == text.data() + text.size() && *value <= limit;
}

// Splits off the next space-separated field.
std::string_view NextField(std::string_view* rest) {
  // Without a space the field is all that is left and the rest becomes empty. Two spaces in a row
  // give an empty field, which the hash and number parsers refuse.
  size_t space = rest->find(' ');
  std::string_view field = rest->substr(0, space);
  *rest = space == std::string_view::npos ? std::string_view() : rest->substr(space + 1);
  return field;
}

// Accepts relative paths with '/' between non-empty parts. Spaces are allowed, because a path is
// the last field of its record and is taken whole.
bool ValidPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/' || path.back() == '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole parts are compared: "a/../b" and "a//b" are refused, "a..b" passes.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

ReleaseHash content_hash(const void* data, size_t size) {
  ContentHasher hasher;
  hasher.Update(data, size);
  return hasher.Final();
}

// Must stay lower-case, since ParseHex refuses any other spelling.
std::string release_hash_hex(const ReleaseHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * hash.size());
  for (uint8_t b : hash) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The result points into the manifest's own map, so it must not outlive the manifest.
const ReleaseItem* ReleaseManifest::FindItem(std::string_view path) const {
  auto it = items.find(Normalized(path));
  return it == items.end() ? nullptr : &it->second;
}

const ReleaseBlockFile* ReleaseManifest::FindBlockFile(std::string_view path) const {
  auto it = block_files.find(Normalized(path));
  return it == block_files.end() ? nullptr : &it->second;
}

// The index is the position among the file's block lines, from 0. An index past the end gives
// null, just as an unlisted file does.
const ReleaseHash* ReleaseManifest::FindBlock(std::string_view path, uint32_t index) const {
  const ReleaseBlockFile* file = FindBlockFile(path);
  if (!file || index >= file->blocks.size()) return nullptr;
  return &file->blocks[index];
}

// Both maps are sorted by path before writing, so the text depends on the content and not on the
// maps' iteration order. That matters because a signature covers the exact bytes.
std::string write_release_manifest(const ReleaseManifest& manifest) {
  std::string out;
  char line[128];
  std::snprintf(line, sizeof line, "brimvale-release %d\nversion 0x%08" PRIx32 "\npack_layout_stamp %u\n",
                kReleaseFormat, manifest.version, static_cast<unsigned>(manifest.pack_layout_stamp));
  out += line;
  if (manifest.expires) out += "expires " + std::to_string(*manifest.expires) + "\n";
  out += "dir " + release_hash_hex(manifest.dir_hash) + "\n";

  std::vector<const std::pair<const std::string, ReleaseItem>*> items;
  for (const auto& entry : manifest.items) items.push_back(&entry);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : items) {
    out += "item " + release_hash_hex(entry->second.hash) + " " + std::to_string(entry->second.size) + " " +
           entry->first + "\n";
  }
  std::vector<const std::pair<const std::string, ReleaseBlockFile>*> files;
  for (const auto& entry : manifest.block_files) files.push_back(&entry);
  std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : files) {
    // The count goes first because the reader uses it to know how many block lines belong to this
    // file.
    out += "blocks " + std::to_string(entry->second.blocks.size()) + " " +
           std::to_string(entry->second.size) + " " + entry->first + "\n";
    for (const ReleaseHash& hash : entry->second.blocks) out += "block " + release_hash_hex(hash) + "\n";
  }
  out += "end " + std::to_string(manifest.items.size()) + " " + std::to_string(manifest.block_files.size()) +
         "\n";
  return out;
}

void ReleaseManifestReader::ExpectSize(size_t bytes) {
  // An item's record is at least 73 bytes; the bound keeps a wrong hint from costing memory
  // the bytes themselves do not.
  manifest_.items.reserve(std::min(bytes, kMaxReleaseManifest) / 73);
}

// Keeps the first message only, and returns false so that callers can return the call itself.
bool ReleaseManifestReader::Fail(std::string why) {
  if (!failed_) error_ = "line " + std::to_string(line_number_) + ": " + why;
  failed_ = true;
  return false;
}

// The data may be cut anywhere: "ver" in one call and the rest of the line in the next are joined
// through pending_ and parsed as one line.
bool ReleaseManifestReader::Feed(const void* data, size_t size) {
  if (failed_) return false;
  total_ += size;
  if (total_ > kMaxReleaseManifest)
    return Fail("the manifest is larger than " + std::to_string(kMaxReleaseManifest) + " bytes");
  std::string_view rest(static_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) {
      // Checked before appending, so input without a line end cannot grow pending_ past the limit.
      if (pending_.size() + rest.size() > kMaxReleaseLine) {
        ++line_number_;
        return Fail("line too long");
      }
      pending_.append(rest);
      return true;
    }
    std::string_view piece = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    ++line_number_;
    if (pending_.size() + piece.size() > kMaxReleaseLine) return Fail("line too long");
    bool ok;
    if (pending_.empty()) {
      // A line complete within this call is parsed in place, without a copy. Line therefore has to
      // copy whatever it keeps.
      ok = Line(piece);
    } else {
      pending_.append(piece);
      ok = Line(pending_);
      pending_.clear();
    }
    if (!ok) return false;
  }
  return true;
}

bool ReleaseManifestReader::Finish() {
  if (failed_) return false;
  // Even a correct end record is refused here when its line end is absent, as it was never handed
  // to Line.
  if (!pending_.empty()) {
    ++line_number_;
    return Fail("the last line has no line end");
  }
  if (expect_ != Expect::kDone) return Fail("the manifest ends before its end record");
  return true;
}

bool ReleaseManifestReader::Line(std::string_view line) {
  if (expect_ == Expect::kDone) return Fail("data after the end record");
  // Counts every line, header and block lines included.
  if (++records_ > kMaxReleaseRecords) return Fail("too many records");
  std::string_view rest = line;
  std::string_view key = NextField(&rest);
  uint64_t number = 0;
  switch (expect_) {
    case Expect::kMagic:
      if (line.substr(0, kMagic.size()) != kMagic) return Fail("not a release manifest");
      // Compared as text, so a leading zero or a trailing carriage return is refused as well.
      if (line.substr(kMagic.size()) != std::to_string(kReleaseFormat)) {
        return Fail("format " + std::string(line.substr(kMagic.size())) + " is not known");
      }
      expect_ = Expect::kVersion;
      return true;
    case Expect::kVersion:
      if (key != "version" || rest.size() != 10 || rest.substr(0, 2) != "0x")
        return Fail("expected the version");
      for (char c : rest.substr(2)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail("expected the version");
      }
      // The result needs no check: exactly eight hex digits were verified above, and they fit 32
      // bits.
      std::from_chars(rest.data() + 2, rest.data() + rest.size(), manifest_.version, 16);
      expect_ = Expect::kStamp;
      return true;
    case Expect::kStamp:
      if (key != "pack_layout_stamp" || !ParseDecimal(rest, 0xFFFF, &number))
        return Fail("expected the pack layout stamp");
      manifest_.pack_layout_stamp = static_cast<uint16_t>(number);
      expect_ = Expect::kExpiresOrDir;
      return true;
    case Expect::kExpiresOrDir:
      // The state stays the same, so the dir line may follow. A second expires line falls through
      // and fails as a wrong dir line.
      if (key == "expires" && !manifest_.expires) {
        if (!ParseDecimal(rest, UINT64_MAX, &number)) return Fail("bad expiry time");
        manifest_.expires = number;
        return true;
      }
      if (key != "dir" || !ParseHex(rest, &manifest_.dir_hash))
        return Fail("expected the directory file's hash");
      expect_ = Expect::kRecord;
      return true;
    case Expect::kBlock: {
      ReleaseHash hash;
      if (key != "block" || !ParseHex(rest, &hash)) return Fail("expected a block hash");
      block_file_->blocks.push_back(hash);
      // Never starts from 0, because this state is entered only for a count above 0; otherwise the
      // decrement would wrap.
      if (--blocks_left_ == 0) expect_ = Expect::kRecord;
      return true;
    }
    case Expect::kRecord: break;
    case Expect::kDone: return false;
  }

  if (key == "item") {
    ReleaseHash hash;
    std::string_view hash_text = NextField(&rest);
    std::string_view size_text = NextField(&rest);
    if (!ParseHex(hash_text, &hash) || !ParseDecimal(size_text, UINT32_MAX, &number))
      return Fail("bad item record");
    if (!ValidPath(rest)) return Fail("bad path");
    auto [entry, added] =
        manifest_.items.try_emplace(std::string(rest), ReleaseItem{hash, static_cast<uint32_t>(number)});
    // A path may be listed once across items and block files together. The entry just added may
    // stay behind on failure, since the failed reader's manifest is not handed out by the parse
    // functions.
    if (!added || (!manifest_.block_files.empty() && manifest_.block_files.count(entry->first)))
      return Fail("path listed twice: " + std::string(rest));
    return true;
  }
  if (key == "blocks") {
    uint64_t count = 0, size = 0;
    if (!ParseDecimal(NextField(&rest), kMaxReleaseRecords, &count) ||
        !ParseDecimal(NextField(&rest), UINT32_MAX, &size)) {
      return Fail("bad block file record");
    }
    if (!ValidPath(rest)) return Fail("bad path");
    std::string path(rest);
    if (manifest_.items.count(path) || manifest_.block_files.count(path))
      return Fail("path listed twice: " + path);
    // The pointer stays good while the block lines are read: until blocks_left_ reaches 0 no other
    // record is accepted, so nothing is inserted into the map.
    block_file_ = &manifest_.block_files[path];
    block_file_->size = size;
    // The count is only a claim at this point. A larger one reserves 4096 entries, and the rest
    // grows with the lines that really arrive.
    block_file_->blocks.reserve(static_cast<size_t>(std::min<uint64_t>(count, 4096)));
    blocks_left_ = count;
    if (count > 0) expect_ = Expect::kBlock;
    return true;
  }
  if (key == "end") {
    uint64_t items = 0, files = 0;
    // The second count is of block files, not of blocks: three items and two block files end with
    // "end 3 2".
    if (!ParseDecimal(NextField(&rest), kMaxReleaseRecords, &items) ||
        !ParseDecimal(rest, kMaxReleaseRecords, &files) || items != manifest_.items.size() ||
        files != manifest_.block_files.size()) {
      return Fail("the end record's counts do not match");
    }
    expect_ = Expect::kDone;
    return true;
  }
  return Fail("unknown record \"" + std::string(key.substr(0, 32)) + "\"");
}

// On failure *manifest is left untouched and *error names the line.
bool parse_release_manifest(std::string_view bytes, ReleaseManifest* manifest, std::string* error) {
  ReleaseManifestReader reader;
  reader.ExpectSize(bytes.size());
  if (!reader.Feed(bytes.data(), bytes.size()) || !reader.Finish()) {
    *error = reader.error();
    return false;
  }
  *manifest = std::move(reader.manifest());
  return true;
}

// Feeds one line at a time and stops once the header is read, so the cost does not grow with the
// number of records. A fault further down goes unnoticed until the full text is parsed.
bool parse_release_header(std::string_view bytes, ReleaseManifest* manifest, std::string* error) {
  ReleaseManifestReader reader;
  while (!reader.header_read()) {
    const size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      *error = "the manifest ends in its header";
      return false;
    }
    // The line end is included, so the line is parsed within this call and the loop condition sees
    // its effect.
    if (!reader.Feed(bytes.data(), newline + 1)) {
      *error = reader.error();
      return false;
    }
    bytes.remove_prefix(newline + 1);
  }
  *manifest = std::move(reader.manifest());
  return true;
}

}  // namespace brimvale::patch
