/*
 * Checks an installed game directory against its published main.dir and the source tree, and gives
 * back a list of text findings. DirFile::Load decodes the directory file and WalkTree turns its
 * tree into flat nodes with full paths. Checker then compares the map's tree area, the items, the
 * block and level tables, the data file and the files on disk with those nodes. The steps share
 * state: loading comes first, and the item pass collects the stored ranges that the data file pass
 * needs. Paths are matched in lower case, while findings keep the stored spelling.
 */
#include "tools/game_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "tools/common/lzma_decoder.h"

namespace brimvale::testing::formats {
namespace {

namespace fs = std::filesystem;

// Item node fields.
constexpr size_t kNext = 5, kFlags = 9, kState = 13, kSize = 14, kMtime = 22, kLocation = 34, kPacked = 38,
                 kItemName = 50, kDirFirstChild = 13, kDirName = 21;
// The first byte of a node is its kind: one of these two values, or else the item's extension
// code. Test the kind before reading byte 13, which is the first-child link in a directory and the
// state byte in an item.
constexpr uint8_t kKindDir = 0xFF, kKindVacant = 0xFD;

// Indexed by the item's kind byte, so the order is part of the format and entries must not be
// moved or sorted. Code 2 gives ".tex", for example. Codes 5 and 39 both give ".animation", so an
// extension does not lead back to a single code.
const char* const kExtensions[40] = {
    ".audio",  ".mesh",   ".tex",    ".png",          ".go",  ".animation", ".material", ".jpg",  ".xml",
    ".action", ".item",   ".role",   ".txt",          ".cn3", ".zone",      ".bone",     ".ani",  ".cur",
    ".m2b",    ".module", ".shader", ".shader_final", ".lc",  ".ini",       ".lua",      ".pdb",  ".config",
    ".exe",    ".dll",    ".bmp",    ".mdb",          ".ttf", ".ttc",       ".map",      ".aspx", ".browser",
    ".assets", "",        ".video",  ".animation"};

std::string Hex(uint64_t v) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string StateName(uint8_t byte) {
  static const char* names[] = {"0", "MAPDATA", "DONE", "NEED", "LIST_FIRST", "LIST_MEMBER", "BLOCKS"};
  // The low six bits are the state number and the flags are tested apart from it. A low part of 3
  // prints as NEED, with |REQUIRED or |EXTRACT added for the flags; a number of 7 or more prints
  // as digits.
  uint8_t state = byte & 0x3F;
  std::string s = state < 7 ? names[state] : std::to_string(state);
  if (byte & kRequired) s += "|REQUIRED";
  if (byte & kExtract) s += "|EXTRACT";
  return s;
}

// The name stored at a node, bounded by the tree area.
std::string NodeName(const std::vector<uint8_t>& tree, uint32_t offset, size_t field, bool* ok) {
  // ok becomes true only for a name of at least one byte whose terminating zero lies inside the
  // tree. Callers must look at ok before they use the returned text.
  size_t at = size_t{offset} + field;
  size_t end = at;
  while (end < tree.size() && tree[end] != 0) ++end;
  *ok = end < tree.size() && end > at;
  return std::string(reinterpret_cast<const char*>(tree.data()) + std::min(at, tree.size()),
                     reinterpret_cast<const char*>(tree.data()) + end);
}

bool Decode(const std::string& image, size_t at, uint32_t stream, uint64_t expected,
            std::vector<uint8_t>* out) {
  // The stream must lie wholly inside the image, and the decoded size may not exceed 1 GiB.
  // expected is 64 bits wide so that a count times an entry size reaches this test without
  // wrapping.
  if (at + stream > image.size() || expected > (1u << 30)) return false;
  return brimvale::tools::lzma_decode_raw(reinterpret_cast<const uint8_t*>(image.data()) + at, stream,
                                          static_cast<size_t>(expected), out);
}

struct SourceFile {
  std::string path;
  std::string content;
  int64_t mtime = 0;
  // Set once a live item has claimed the file; files still unmatched after the item pass are
  // reported as having no live item.
  bool matched = false;
};

// The files of the source tree by their lower-case path.
std::map<std::string, SourceFile> ScanSource(const std::string& root) {
  std::map<std::string, SourceFile> files;
  std::error_code ec;
  // The error_code overloads make a directory error end the scan instead of throwing. A root that
  // cannot be opened gives an empty map, and live items are then reported as not in the source.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    SourceFile f;
    f.path = fs::relative(it->path(), root).generic_string();
    ReadWhole(it->path().string(), &f.content);
    // Zeroed first, so a failed stat leaves a modification time of 0.
    struct stat st {};
    ::stat(it->path().c_str(), &st);
    f.mtime = st.st_mtim.tv_sec;
    // Two files whose paths differ only in the case of ASCII letters share a key, and the one
    // scanned later replaces the other.
    files[Lower(f.path)] = std::move(f);
  }
  return files;
}

// Files the engine keeps in the game directory beside the items.
bool EngineFile(const std::string& path) {
  // Matched exactly, case included, against the path relative to the game directory, so a file of
  // the same name in a subdirectory is not exempt.
  static const std::set<std::string> names = {"main.dir",
                                              "main.map",
                                              "main.mapdata",
                                              "launcher.log",
                                              "launcher.log.bk",
                                              "tessaly_download_progress.txt",
                                              "testspeedresult.txt",
                                              "main.release",
                                              "main.release.minisig"};
  return names.count(path) > 0;
}

// What a finished session leaves of an item's state byte, from its published node.
uint8_t ExpectedState(uint8_t published, uint32_t size, bool real) {
  // The flag bits are cut off only to choose the case. A fetched item ends as a bare state: kNeed
  // with REQUIRED set becomes plain kDone for a real file or plain kMapData for a data file. The
  // cases that return published keep the flags as well.
  uint8_t state = published & 0x3F;
  switch (state) {
    case kNeed: return static_cast<uint8_t>(real ? kDone : kMapData);
    // An empty list head has no bytes to place in the data file, so it ends as done even when it
    // is not a real file.
    case kListFirst: return static_cast<uint8_t>(size == 0 || real ? kDone : kMapData);
    case kListMember: return size == 0 ? published : static_cast<uint8_t>(real ? kDone : kMapData);
    default: return published;  // blocks, and states a session never fetches
  }
}

class Checker {
 public:
  // Keeps a reference to the check, so the GameCheck must outlive this object.
  explicit Checker(const GameCheck& c) : c_(c) {}

  std::vector<std::string> Run() {
    // The later steps index the tree area and the nodes, so they run only when loading succeeded.
    // The findings gathered until then are still returned.
    if (!LoadRepository()) return out_;
    CheckTree();
    CheckItems();
    CheckTables();
    CheckDataFile();
    CheckDiskFiles();
    return out_;
  }

 private:
  void Say(const std::string& what) {
    // The cap of 60 keeps one broad fault from flooding the report; further findings are dropped
    // without a note.
    if (out_.size() < 60) out_.push_back(what);
  }

  // Fills the members that the other checks read. False means that there is no sound base for
  // going on, while a mere difference is reported and loading continues.
  bool LoadRepository() {
    std::string served, installed;
    if (!ReadWhole(c_.published + "/main.dir", &served)) {
      Say("[setup] no published main.dir");
      return false;
    }
    if (std::string e = dir_.Load(served); !e.empty()) {
      Say("[setup] published main.dir: " + e);
      return false;
    }
    if (!ReadWhole(c_.game + "/main.dir", &installed)) {
      Say("[dir] main.dir missing");
      return false;
    }
    // Not fatal, because the later checks take the published copy as their reference, not the
    // installed one.
    if (installed != served) Say("[dir] main.dir differs from the published one");
    // The block and level tables may be expected from another directory than the tree. With
    // tables_from empty, both come from the published one.
    const std::string tables = c_.tables_from.empty() ? c_.published : c_.tables_from;
    std::string table_image;
    if (!ReadWhole(tables + "/main.dir", &table_image) || !tables_.Load(table_image).empty()) {
      Say("[setup] tables' main.dir does not read");
      return false;
    }
    std::string map;
    if (!ReadWhole(c_.game + "/main.map", &map)) {
      Say("[map] main.map missing");
      return false;
    }
    map_.assign(map.begin(), map.end());
    uint64_t want =
        kTreeArea + uint64_t{dir_.block_count} * kBlockEntry + uint64_t{dir_.level_entry_count} * kLevelEntry;
    if (map_.size() != want) {
      Say("[map] main.map is " + std::to_string(map_.size()) + " bytes, the directory file's counts make " +
          std::to_string(want));
      // A map of the wrong length can still be checked as long as the whole tree area is there;
      // the table checks bound themselves by the bytes present.
      if (map_.size() < kTreeArea) return false;
    }
    map_tree_.assign(map_.begin(), map_.begin() + kTreeArea);
    if (!ReadWhole(c_.game + "/main.mapdata", &data_)) Say("[datafile] main.mapdata missing");
    // For versions after kLastPlainVersion the whole data file is converted in memory here, once,
    // so that the content checks can compare it directly with source bytes. Offsets stay valid
    // because the conversion is byte for byte.
    if (dir_.version > kLastPlainVersion) {
      for (char& ch : data_) ch = static_cast<char>(Unscramble(static_cast<uint8_t>(ch)));
    }
    std::string error;
    nodes_ = WalkTree(dir_.tree, dir_.tree_size, &error);
    if (!error.empty()) {
      Say("[setup] published tree: " + error);
      return false;
    }
    source_ = ScanSource(c_.source);
    return true;
  }

  // Decided from the published node, not the map's, so a wrong state byte in the map cannot change
  // which rules apply. Kind 37 or the extract flag makes an item a real file on disk instead of a
  // range in the data file.
  bool Real(const uint8_t* published) const { return published[0] == 37 || (published[kState] & kExtract); }
  uint32_t Size(uint32_t o) const { return Le32(&dir_.tree[o + kSize]); }

  // The map's tree area is the published one but for the fields a session sets: an item's
  // state byte, location and packed size (checked item by item below).
  void CheckTree() {
    std::vector<bool> masked(kTreeArea, false);
    for (const TreeNode& n : nodes_) {
      // Directories get no exempt bytes. Their byte 13 is the first-child link, which must equal
      // the published one.
      if (n.dir) continue;
      for (size_t f : {kState, kLocation, kLocation + 1, kLocation + 2, kLocation + 3, kPacked, kPacked + 1,
                       kPacked + 2, kPacked + 3})
        masked[n.offset + f] = true;
    }
    int reported = 0;
    for (size_t i = 0; i < kTreeArea && reported < 4; ++i) {
      if (masked[i] || map_tree_[i] == dir_.tree[i]) continue;
      const TreeNode* owner = nullptr;
      for (const TreeNode& n : nodes_) {
        // The owner is the node with the greatest offset not above i. For nodes at 0, 60 and 130,
        // byte 75 belongs to the node at 60, field 15.
        if (n.offset <= i && (!owner || n.offset > owner->offset)) owner = &n;
      }
      Say("[map] tree byte " + std::to_string(i) + " is " + Hex(map_tree_[i]) + ", published " +
          Hex(dir_.tree[i]) +
          (owner ? " (node " + std::to_string(owner->offset) + " " + owner->path + ", field " +
                       std::to_string(i - owner->offset) + ")"
                 : ""));
      // A run of differing bytes counts as one finding, and at most four are given. The skip ends
      // at the first byte that is equal or exempt, so one node can still appear twice.
      ++reported;
      // Skip the rest of that node.
      while (i + 1 < kTreeArea && !masked[i + 1] && map_tree_[i + 1] != dir_.tree[i + 1]) ++i;
    }
  }

  void CheckItems() {
    std::set<std::string> live_paths, live_dirs;
    for (const TreeNode& n : nodes_) {
      // All live paths have to be known before the deleted items are looked at, which is why those
      // wait for a second loop.
      if (n.deleted) continue;
      if (n.dir) {
        live_dirs.insert(Lower(n.path));
        continue;
      }
      if (!live_paths.insert(Lower(n.path)).second) Say("[tree] two live items at " + n.path);
      CheckLiveItem(n);
    }
    for (auto& [key, f] : source_) {
      if (!f.matched) Say("[tree] source file " + f.path + " has no live item");
    }
    for (const TreeNode& n : nodes_) {
      if (!n.deleted || n.dir) continue;
      // A deleted placeholder that a fresh install stored still holds its bytes.
      if ((map_tree_[n.offset + kState] & 0x3F) == kMapData)
        NoteStored(n, Le32(&map_tree_[n.offset + kLocation]), Size(n.offset));
      std::string key = Lower(n.path);
      // A live item or directory may have taken over the path of a deleted one, and what is on
      // disk there then belongs to the live node.
      if (live_paths.count(key) || live_dirs.count(key)) continue;
      struct stat st {};
      // lstat does not follow links, so even a dangling symlink counts as a leftover file.
      if (::lstat((c_.game + "/" + n.path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        Say("[deleted] " + n.path + ": a deleted item's file is on disk");
    }
  }

  // Compares one live item in three places: its published node, its node in the map, and the
  // source file of the same path. Size and time come from the published node; state and location
  // come from the map.
  void CheckLiveItem(const TreeNode& n) {
    const uint8_t* pub = &dir_.tree[n.offset];
    const uint8_t* got = &map_tree_[n.offset];
    const uint32_t size = Size(n.offset);
    auto src = source_.find(Lower(n.path));
    if (src == source_.end()) {
      Say("[tree] item " + n.path + " is not in the source");
      return;
    }
    SourceFile& f = src->second;
    // Set before the comparisons, so a file with wrong bytes is not also reported as having no
    // item.
    f.matched = true;
    if (f.content.size() != size)
      Say("[tree] " + n.path + ": node size " + std::to_string(size) + ", source " +
          std::to_string(f.content.size()));
    const int64_t mtime = static_cast<int64_t>(Le64(pub + kMtime));
    if (mtime != f.mtime)
      Say("[tree] " + n.path + ": node time " + std::to_string(mtime) + ", source " +
          std::to_string(f.mtime));
    const bool real = Real(pub);
    const uint8_t want = ExpectedState(pub[kState], size, real);
    const uint8_t state = got[kState];
    const std::string what = n.path + " (" + (real ? "real file" : "data file") + ", size " +
                             std::to_string(size) + ", published " + StateName(pub[kState]) + ")";
    if (state != want) {
      Say("[state] " + what + ": state byte " + StateName(state) + ", the rules give " + StateName(want));
    }
    const uint32_t location = Le32(got + kLocation);
    // In these two states the location field does not point into the data file. For blocks it is
    // the index of the file's first block entry, so a session must leave it and the packed field
    // as published.
    if ((state & 0x3F) == kListMember || (state & 0x3F) == kBlocks) {
      if (location != Le32(pub + kLocation) || Le32(got + kPacked) != Le32(pub + kPacked))
        Say("[map] " + what + ": location or link changed");
    }
    // Block files are checked on disk whatever the map's state byte says, and without the time
    // checks.
    if ((pub[kState] & 0x3F) == kBlocks) {
      CheckRealFile(n, f, size, mtime, /*times=*/false);
      return;
    }
    // With a wrong state the location cannot be read by the rules below, and the finding above
    // already covers the item.
    if (state != want) return;
    if (want == kMapData) {
      NoteStored(n, location, size);
      // The range test must come first, since compare throws when the start lies past the end.
      // NoteStored has already reported a range that does not fit.
      if (uint64_t{location} + size <= data_.size() && data_.compare(location, size, f.content) != 0)
        Say("[content] " + what + ": the data file's bytes at " + std::to_string(location) + " differ");
    } else if (want == kDone && real && (pub[kState] & 0x3F) == kNeed) {
      CheckRealFile(n, f, size, mtime, true);
    } else if (want == kDone && real && size > 0) {
      CheckRealFile(n, f, size, mtime, true);
    }
  }

  // Stops at the first basic mismatch: a missing file or a wrong size is reported alone, without a
  // content finding that would only repeat it.
  void CheckRealFile(const TreeNode& n, const SourceFile& f, uint32_t size, int64_t mtime, bool times) {
    const std::string path = c_.game + "/" + n.path;
    struct stat st {};
    // lstat with S_ISREG also rejects a symlink that points to a good file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Say("[file] " + n.path + ": the real file is missing (item size " + std::to_string(size) + ")");
      return;
    }
    if (static_cast<uint64_t>(st.st_size) != size) {
      Say("[file] " + n.path + ": " + std::to_string(st.st_size) + " bytes on disk, item size " +
          std::to_string(size));
      return;
    }
    std::string content;
    // st was taken before this read, so the access time compared below is not the one this read
    // might set.
    ReadNoAtime(path, &content);
    if (content != f.content) Say("[content] " + n.path + ": the real file's bytes differ");
    if (!times) return;
    if (st.st_mtim.tv_sec != mtime)
      Say("[times] " + n.path + ": modification time " + std::to_string(st.st_mtim.tv_sec) + ", item " +
          std::to_string(mtime));
    if ((c_.all_fresh || c_.fresh.count(n.offset)) && st.st_atim.tv_sec != mtime)
      Say("[times] " + n.path + ": access time " + std::to_string(st.st_atim.tv_sec) + ", item " +
          std::to_string(mtime));
  }

  void NoteStored(const TreeNode& n, uint32_t location, uint32_t size) {
    // Added in 64 bits: a location of 4294967290 and a size of 10 would wrap to 4 in 32 bits and
    // seem to fit.
    if (uint64_t{location} + size > data_.size()) {
      Say("[datafile] " + n.path + ": [" + std::to_string(location) + ", +" + std::to_string(size) +
          ") lies beyond the data file's " + std::to_string(data_.size()) + " bytes");
      return;
    }
    stored_.push_back({location, size, n.path});
  }

  // Block entries: the runs of the table the map must carry, each block present.
  void CheckTables() {
    if (map_.size() < kTreeArea) return;
    const uint8_t* blocks = map_.data() + kTreeArea;
    // Whole entries after the tree area, level bytes included, so the loops need both limits:
    // block_count marks where the table ends, have where the map's bytes end.
    const size_t have = (map_.size() - kTreeArea) / kBlockEntry;
    if (tables_.block_count != dir_.block_count)
      Say("[blocks] the table's version has " + std::to_string(tables_.block_count) + " blocks, main.dir " +
          std::to_string(dir_.block_count));
    int reported = 0;
    for (uint32_t i = 0; i < dir_.block_count && i < have && reported < 4; ++i) {
      const uint8_t* got = blocks + size_t{i} * kBlockEntry;
      if (tables_.blocks.size() < size_t{i + 1} * kBlockEntry) break;
      const uint8_t* pub = tables_.blocks.data() + size_t{i} * kBlockEntry;
      bool bad = false;
      if (pub[0] == kBlockEnd) {
        // Only the first byte of an end entry is compared; its other bytes may differ.
        bad = got[0] != kBlockEnd;
      } else {
        // A data entry must have reached kDone whatever state was published, so byte 0 is judged
        // by itself and the 16 bytes after it must match exactly.
        bad = (got[0] & 0x3F) != kDone || std::memcmp(got + 1, pub + 1, 16) != 0;
      }
      if (bad) {
        Say("[blocks] entry " + std::to_string(i) + ": state " + Hex(got[0]) + " (published " + Hex(pub[0]) +
            "), file offset " + std::to_string(Le32(got + 1)) + ", size " + std::to_string(Le32(got + 5)));
        ++reported;
      }
    }
    const size_t levels_at = kTreeArea + size_t{dir_.block_count} * kBlockEntry;
    const size_t level_bytes = size_t{dir_.level_entry_count} * kLevelEntry;
    if (map_.size() >= levels_at + level_bytes && tables_.levels.size() >= level_bytes &&
        std::memcmp(map_.data() + levels_at, tables_.levels.data(), level_bytes) != 0)
      Say("[levels] the map's level table differs from the published one");
    // Every run belongs to a live block file whose item points at its first entry.
    for (const TreeNode& n : nodes_) {
      if (n.dir || n.deleted || (dir_.tree[n.offset + kState] & 0x3F) != kBlocks) continue;
      uint32_t first = Le32(&map_tree_[n.offset + kLocation]);
      uint64_t covered = 0;
      // Walks the run from the item's first entry to its end entry. Two blocks of 100 and 50 bytes
      // must have file offsets 0 and 100, and covered ends at 150, which must be the item's size.
      uint32_t i = first;
      for (; i < dir_.block_count && i < have && blocks[size_t{i} * kBlockEntry] != kBlockEnd; ++i) {
        const uint8_t* e = blocks + size_t{i} * kBlockEntry;
        if (Le32(e + 1) != covered)
          Say("[blocks] " + n.path + ": block " + std::to_string(i) + " starts at " +
              std::to_string(Le32(e + 1)) + ", expected " + std::to_string(covered));
        // Continues from the entry's own offset, so a single gap gives one finding and not one for
        // each block after it.
        covered = uint64_t{Le32(e + 1)} + Le32(e + 5);
      }
      if (i >= dir_.block_count) Say("[blocks] " + n.path + ": run without an end entry");
      if (covered != Size(n.offset))
        Say("[blocks] " + n.path + ": run covers " + std::to_string(covered) + " bytes of " +
            std::to_string(Size(n.offset)));
    }
  }

  // Every stored content lies inside the data file and none overlaps another; what the last
  // session appended fills the file's end exactly.
  void CheckDataFile() {
    std::sort(stored_.begin(), stored_.end(),
              [](const Stored& a, const Stored& b) { return a.at != b.at ? a.at < b.at : a.size < b.size; });
    uint64_t end = 0;
    const Stored* last = nullptr;
    for (const Stored& s : stored_) {
      // Empty items take up no bytes and may share an offset with another item.
      if (s.size == 0) continue;
      // On the first pass end is 0 and s.at cannot be below it, so last is set by the time it is
      // used.
      if (s.at < end) Say("[datafile] " + s.path + " overlaps " + last->path + " in the data file");
      end = std::max<uint64_t>(end, uint64_t{s.at} + s.size);
      last = &s;
    }
    // Without an earlier length there is nothing to tell appended bytes from older ones, and only
    // the overlap test applies.
    if (!c_.data_length_before) return;
    const uint64_t before = *c_.data_length_before;
    if (data_.size() < before) {
      // After a kill the repository may have been built again from main.dir, emptying the
      // data file (every item then comes again); otherwise nothing takes bytes away.
      if (c_.exact_appends)
        Say("[datafile] shrank from " + std::to_string(before) + " to " + std::to_string(data_.size()) +
            " bytes");
      return;
    }
    // at is the end of the appended bytes accounted for so far. With before at 1000, an item at
    // 1000 of 200 bytes moves it to 1200; a next item at 1250 then shows 50 bytes that belong to
    // no item.
    uint64_t at = before;
    for (const Stored& s : stored_) {
      if (s.at < before || s.size == 0) continue;
      if (s.at != at && c_.exact_appends) {
        Say("[datafile] " + std::to_string(s.at - std::min<uint64_t>(at, s.at)) + " bytes before " + s.path +
            " at " + std::to_string(s.at) + " belong to no item");
      }
      at = std::max<uint64_t>(at, uint64_t{s.at} + s.size);
    }
    if (at != data_.size() && c_.exact_appends)
      Say("[datafile] its last " + std::to_string(data_.size() - at) + " bytes belong to no item");
  }

  // Nothing on disk that no node names; no transient file of maintenance left behind.
  void CheckDiskFiles() {
    std::set<std::string> named;
    // Deleted nodes are included too; whether their files may remain is decided in CheckItems.
    for (const TreeNode& n : nodes_) named.insert(Lower(n.path));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(c_.game, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows links, so the second test keeps a symlink to a directory among the
      // entries that need a name.
      if (it->is_directory() && !it->is_symlink()) continue;
      std::string rel = fs::relative(it->path(), c_.game).generic_string();
      if (EngineFile(rel) || named.count(Lower(rel))) continue;
      Say("[file] " + rel + " is on disk but no node names it");
    }
  }

  static bool ReadNoAtime(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    // O_NOATIME is refused for files of another owner, so the file is opened again without it.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out->append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return true;
  }

  // A range of the data file that an item claims, with its path for the messages.
  struct Stored {
    uint32_t at, size;
    std::string path;
  };

  const GameCheck& c_;
  std::vector<std::string> out_;
  // dir_ is the published directory file. tables_ supplies only the expected block and level
  // tables and may come from another version.
  DirFile dir_, tables_;
  std::vector<uint8_t> map_, map_tree_;
  std::string data_;
  // Holds live and deleted nodes, directories included, so each loop has to filter for itself.
  std::vector<TreeNode> nodes_;
  std::map<std::string, SourceFile> source_;
  std::vector<Stored> stored_;
};

}  // namespace

std::string ExtensionOf(uint8_t code) { return code < 40 ? kExtensions[code] : ""; }

std::string Lower(std::string s) {
  for (char& c : s) {
    // Changes only ASCII letters and ignores the locale, so bytes of multi-byte characters stay as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A table-driven CRC-32 with the reflected polynomial and a start value of all ones, but without
// the usual final inversion, so common CRC-32 tools give the complement of this value.
uint32_t DirChecksum(const std::string& image) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t r = 0xFFFFFFFF;
  for (size_t i = 0; i < image.size(); ++i) {
    // Bytes 32 to 35 hold the checksum itself. They are left out, not counted as zeros.
    if (i >= 32 && i < 36) continue;
    r = table[(r ^ static_cast<uint8_t>(image[i])) & 0xFF] ^ (r >> 8);
  }
  return r;
}

// Returns an empty string on success and otherwise a short reason. Fields may already be
// overwritten when it fails, so the object is usable only after an empty result.
std::string DirFile::Load(const std::string& image) {
  if (image.size() < 36) return "shorter than its checksum";
  const auto* h = reinterpret_cast<const uint8_t*>(image.data());
  if (image.size() < kHeaderSize) return "shorter than its header";
  if (DirChecksum(image) != Le32(h + 32)) return "checksum";
  version = Le32(h);
  tree_size = Le32(h + 4);
  const uint32_t tree_stream = Le32(h + 8);
  block_count = Le32(h + 12);
  const uint32_t block_stream = Le32(h + 16);
  level_count = Le32(h + 20);
  level_entry_count = Le32(h + 24);
  const uint32_t level_stream = Le32(h + 28);
  stamp = static_cast<uint16_t>(h[36] | h[37] << 8);
  if (tree_size > kTreeArea) return "tree size above the tree area";
  if (level_count > 64) return "more than 64 levels";
  std::vector<uint8_t> decoded;
  // The streams follow the header without gaps in the order tree, blocks, levels, so each one's
  // position is the sum of the lengths before it.
  size_t at = kHeaderSize;
  if (!Decode(image, at, tree_stream, tree_size, &decoded)) return "tree stream";
  at += tree_stream;
  // Filled with zeros up to the full tree area, so that it can be compared byte for byte with the
  // map, whose tree area has the same fixed size.
  tree.assign(kTreeArea, 0);
  std::copy(decoded.begin(), decoded.end(), tree.begin());
  blocks.clear();
  levels.clear();
  if (block_stream) {
    if (!Decode(image, at, block_stream, uint64_t{block_count} * kBlockEntry, &blocks)) return "block stream";
    at += block_stream;
  } else {
    block_count = 0;  // no table, whatever the count says
  }
  if (level_stream) {
    if (!Decode(image, at, level_stream, uint64_t{level_entry_count} * kLevelEntry, &levels))
      return "level stream";
    at += level_stream;
  }
  // Together the header and the three stream lengths must account for the whole image.
  if (at != image.size()) return "bytes after the last stream";
  return "";
}

std::vector<TreeNode> WalkTree(const std::vector<uint8_t>& tree, uint32_t tree_size, std::string* error) {
  std::vector<TreeNode> nodes;
  std::set<uint32_t> seen;
  // Follows sibling links in a loop and recurses only into children, so each directory is listed
  // before its contents. Recursion depth therefore grows with nesting, not with the number of
  // entries in a directory.
  std::function<bool(uint32_t, const std::string&, bool, int)> walk =
      [&](uint32_t offset, const std::string& prefix, bool parent_deleted, int depth) {
        if (depth > 200) return false;
        for (; offset != kNone; offset = Le32(&tree[offset + kNext])) {
          // The 22 bytes reach up to the first byte of a directory's name at 21. A node seen twice
          // means a loop or two links to one node, and either makes the tree invalid.
          if (offset + 22 > tree_size || !seen.insert(offset).second) {
            *error = "link to " + std::to_string(offset) + " leaves the tree or loops";
            return false;
          }
          const uint8_t kind = tree[offset];
          // A vacant node is not listed, but its next link is still followed by the loop.
          if (kind == kKindVacant) continue;
          TreeNode n;
          n.offset = offset;
          n.dir = kind == kKindDir;
          // Deletion is inherited: everything below a deleted directory counts as deleted, even if
          // its own flag is clear.
          n.deleted = parent_deleted || (tree[offset + kFlags] & 1);
          bool ok = false;
          std::string name = NodeName(tree, offset, n.dir ? kDirName : kItemName, &ok);
          // For an item this also proves that the fields before its name at byte 50 lie inside the
          // tree area, which the checks that read state, location and packed size depend on.
          if (!ok) {
            *error = "node " + std::to_string(offset) + " has no name";
            return false;
          }
          if (!n.dir) name += ExtensionOf(kind);
          // An item named "b" of kind 2 in a top directory "a" becomes "a/b.tex".
          n.path = prefix.empty() ? name : prefix + "/" + name;
          nodes.push_back(n);
          if (n.dir && !walk(Le32(&tree[offset + kDirFirstChild]), n.path, n.deleted, depth + 1))
            return false;
        }
        return true;
      };
  // A failed walk gives back no nodes instead of a partial list. A tree size of 0 is a valid empty
  // tree.
  if (tree_size > 0 && !walk(0, "", false, 0)) nodes.clear();
  return nodes;
}

std::vector<std::string> CheckInstalledGame(const GameCheck& check) { return Checker(check).Run(); }

bool ReadWhole(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(n));
  ::close(fd);
  // read returns 0 at the end of the file and -1 on an error, so a read that breaks off midway
  // yields false although out already holds the first part.
  return n == 0;
}

}  // namespace brimvale::testing::formats
