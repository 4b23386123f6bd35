/*
 * Recomputes the contents of an installed game and compares them with a release manifest or the
 * stored checksums, and can mark what failed so that it is fetched again. OpenInstalled loads the
 * tree from main.dir, then lays the tables of main.map over it, so both views use the same node
 * offsets. verify_installation walks the tree twice, first to add up the bytes to read and then to
 * let a Verifier check each item and fill a report. mark_for_repair takes that report and uses the
 * offsets and block numbers in it to rewrite nodes and block entries in main.map.
 * repair_if_requested joins the two steps when the process-wide flag was set beforehand.
 */
#include "patch/verify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/format.h"
#include "patch/release_check.h"
#include "patch/repository.h"
#include "patch/session_params.h"
#include "platform/beneath.h"
#include "platform/file.h"

namespace brimvale::patch {
namespace {

constexpr const char* kMainMap = "main.map";
constexpr const char* kMainMapdata = "main.mapdata";
constexpr size_t kReadChunk = 1u << 20;
// Following a group member's links to its head; a group holds at most this many items.
constexpr int kMaxGroupSteps = 1024;

// The state shares its byte with the REQUIRED and EXTRACT flags, so it has to be masked before any
// comparison. The DELETED flag sits in a separate byte, kFlags.
uint8_t StateOf(const uint8_t* node) { return node[item_node::kState] & MY_STATE_MASK; }

// The EXTRACT flag is read from the state byte, which changes once an item is written. The
// Verifier therefore passes the published node here, not the one from the map.
bool IsRealFile(const uint8_t* node) {
  return node[item_node::kKind] == kCodeNoExtension || (node[item_node::kState] & MY_FLAG_EXTRACT) != 0;
}

// The player's own settings files, which the upgrade keeps and the settings dialog edits.
bool IsSettingsFile(const uint8_t* node) {
  std::string_view name = node_name(node);
  return (node[item_node::kKind] == kCodeConfig && equals_ignore_case(name, "GameClient")) ||
         (node[item_node::kKind] == kCodeXml && equals_ignore_case(name, "CustomKeys"));
}

// Tree paths use backslashes. The manifest lookup and the findings use the form with forward
// slashes, while files are opened with the path as the tree gives it.
std::string Slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The installed repository as the map file describes it, read without changing anything;
// *published gets the directory file's tree (its flags say which items are real files, which
// the map's written-back state bytes no longer do). A map file that is not one of main.dir
// sets *mismatch (see map_mismatch): the next session builds it again.
Result OpenInstalled(PatchClient* client, const char** mismatch, std::vector<uint8_t>* published = nullptr) {
  *mismatch = nullptr;
  // Without the published tree asked for, a map file that holds the whole tree area gives all
  // of it, and main.dir's tree need not be decoded (as the session reads it).
  const bool tree_from_map = !published && map_holds_tree(kMainMap);
  // client_open also gives the tables the sizes that main.dir calls for, and the reads below rely
  // on those sizes.
  if (check_dir_file("main.dir") != DirCheck::kValid || client_open(client, "main", tree_from_map) != 0)
    return kResultNoMainDir;
  // This copy has to be taken before the map is read, because that read overwrites client->tree in
  // place.
  if (published) *published = client->tree;
  platform::File map =
      SysCreateFileA(kMainMap, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!map.valid() || !map.Size(&size)) return kResultNoMainDir;
  // The size is compared before any table is read, so a map of another layout is reported as a
  // mismatch and not as a read error.
  if (size != map_file_size(client)) {
    *mismatch = "its size";
    return kResultSuccess;
  }
  // A table counts as read only when every byte of it arrived; a short read is a failure.
  auto read = [&map](uint64_t offset, std::vector<uint8_t>& table) {
    return map.ReadAt(offset, table.data(), table.size()) == static_cast<long long>(table.size());
  };
  // The tree starts at offset 0, the block table at kMapBlocksOffset, and the levels follow
  // directly after the blocks.
  if (!read(0, client->tree) || !read(kMapBlocksOffset, client->blocks) ||
      !read(kMapBlocksOffset + client->blocks.size(), client->levels))
    return kResultReadFile;
  client->mapdata =
      SysCreateFileA(kMainMapdata, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t mapdata_size = 0;
  // A data file that cannot be opened is no error here: its size stays 0 and map_mismatch decides
  // what that means. Only an open file whose size cannot be read ends with kResultReadFile.
  if (client->mapdata.valid() && !client->mapdata.Size(&mapdata_size)) return kResultReadFile;
  *mismatch = map_mismatch(client, mapdata_size);
  return kResultSuccess;
}

// Hashes with both the release's hash and the directory file's checksum.
struct Digest {
  // The two sums serve different comparisons: the hash is compared with the manifest, the checksum
  // with the node when there is no manifest. The checksum can be seeded from outside, which
  // BlockFile uses to carry it from block to block.
  ContentHasher hasher;
  uint32_t crc = kCrcStart;
  void Update(const uint8_t* data, size_t size) {
    hasher.Update(data, size);
    crc = dir_crc_update(crc, data, size);
  }
  // The checksum as the publisher stores it: 0xFFFFFFFF means unknown, so it is moved aside.
  static uint32_t Stored(uint32_t crc, uint64_t size) { return crc == kNone && size > 0 ? kNone - 1 : crc; }
};

// Checks one node per call of Item and adds the outcome to the report. It keeps pointers and
// references to all it is given, so the client, the published tree, the report and the progress
// function must outlive it.
class Verifier {
 public:
  Verifier(PatchClient* client, const std::vector<uint8_t>& published, const ReleaseManifest* manifest,
           VerifyReport* report, const VerifyProgress& progress)
      : client_(client), published_(published), manifest_(manifest), report_(report), progress_(progress) {}

  // Bytes to read for the item (0 when it is not read).
  uint64_t Planned(const uint8_t* node) const {
    if (node[item_node::kFlags] & MY_FLAG_DELETED) return 0;
    const uint8_t state = StateOf(node);
    // The full size is planned even for items whose content Item then passes over, such as
    // settings files or missing files. Those paths call Advance with the size, so progress still
    // moves on.
    if (state == MY_STATE_MAPDATA || state == MY_STATE_DONE || state == MY_STATE_BLOCKS) {
      return Load32(node + item_node::kSize);
    }
    return 0;
  }

  void set_total(uint64_t total) { total_ = total; }

  // The outcome goes into the report and the return value is 0 on every path, so a bad item is not
  // mistaken for a failed walk.
  int Item(uint32_t offset) {
    const uint8_t* node = node_at(client_, offset);
    if (!node || node[item_node::kKind] == kKindReserved || (node[item_node::kFlags] & MY_FLAG_DELETED))
      return 0;
    std::string repo_path;
    if (item_full_path(client_, offset, &repo_path) != 0) return 0;
    const std::string path = Slashed(repo_path);
    const uint8_t state = StateOf(node);
    const uint32_t size = Load32(node + item_node::kSize);
    const bool wanted = (node[item_node::kState] & (MY_FLAG_REQUIRED | MY_FLAG_EXTRACT)) != 0;

    switch (state) {
      case MY_STATE_MAPDATA:
      case MY_STATE_DONE: break;
      case MY_STATE_BLOCKS: ++report_->items; return BlockFile(offset, node, repo_path, path);
      // These states in the map mean that nothing was written for the item yet. That is a finding
      // only if the item is flagged as required or extracted.
      case MY_STATE_NEED:
      case MY_STATE_LIST_FIRST:
        if (!wanted) return 0;  // fetched only on demand: not part of an installation
        ++report_->items;
        Bad(path, "not installed", offset);
        return 0;
      case MY_STATE_LIST_MEMBER: return Member(offset, node, repo_path, path);
      default: return 0;
    }
    ++report_->items;
    if (IsSettingsFile(node)) {
      ++report_->unchecked;  // the player's settings, kept across versions on purpose
      Advance(size);
      return 0;
    }
    // Indexing without a check relies on both trees having the same length, so an offset that
    // node_at accepted in one also fits the other.
    const uint8_t* published = published_.data() + offset;
    // An empty group head is marked done and nothing is written for it.
    const bool head_writes_nothing = size == 0 && StateOf(published) == MY_STATE_LIST_FIRST;
    Digest digest;
    // The map's state chooses the source: MAPDATA is read from the data file at the node's
    // location, while DONE means a file of its own if the published node says so.
    if (state == MY_STATE_MAPDATA) {
      if (!ReadDataFile(Load32(node + item_node::kLocation), size, &digest)) {
        Bad(path, "missing from the data file", offset);
        return 0;
      }
    } else if (!IsRealFile(published)) {
      if (size != 0) {
        ++report_->unchecked;  // done without content of its own
        Advance(size);
        return 0;
      }
      // Fetched alone, an empty item is stored in the data file like any other.
      if (!head_writes_nothing) {
        Bad(path, "not in the data file", offset);
        return 0;
      }
    } else {
      platform::File file =
          SysCreateFileA(repo_path, platform::Access::kRead, platform::Disposition::kOpenExisting);
      uint64_t have = 0;
      if (!file.valid() || !file.Size(&have)) {
        // This test reads the errno left by the failed open, so no call that could change it may
        // come in between. An empty group head may be absent, but another error is still a
        // finding.
        if (head_writes_nothing && errno == ENOENT) {
          Compare(path, offset, node, std::move(digest), 0);
          return 0;
        }
        Bad(path, "missing", offset);
        Advance(size);
        return 0;
      }
      // A wrong size settles the matter without reading. A file of 900 bytes where 1000 are
      // expected gives "differs (size 900, expected 1000)", and all 1000 planned bytes are
      // advanced.
      if (have != size) {
        Bad(path, "differs (size " + std::to_string(have) + ", expected " + std::to_string(size) + ")",
            offset);
        Advance(size);
        return 0;
      }
      if (!ReadRange(file, 0, size, &digest)) {
        Bad(path, "unreadable", offset);
        return 0;
      }
    }
    Compare(path, offset, node, std::move(digest), size);
    return 0;
  }

 private:
  // The progress function may be empty, as it is when repair_if_requested passes null, so it is
  // tested before each call.
  void Advance(uint64_t bytes) {
    done_ += bytes;
    if (progress_) progress_(done_, total_);
  }

  void Bad(const std::string& path, std::string what, uint32_t offset, std::vector<uint32_t> blocks = {}) {
    // The offset is what mark_for_repair later finds the node by. For a block file, an empty block
    // list makes it mark the whole file.
    report_->findings.push_back(VerifyFinding{path, std::move(what), offset, std::move(blocks)});
  }

  bool ReadRange(platform::File& file, uint64_t offset, uint64_t size, Digest* digest,
                 bool unscramble = false) {
    buffer_.resize(kReadChunk);
    while (size > 0) {
      // Reads go in pieces of at most kReadChunk: 2,621,440 bytes are read as 1,048,576 twice and
      // then 524,288. A size of 0 succeeds without a read. After a failure the digest covers only
      // part of the range and must not be compared.
      size_t want = static_cast<size_t>(std::min<uint64_t>(size, buffer_.size()));
      if (file.ReadAt(offset, buffer_.data(), want) != static_cast<long long>(want)) return false;
      // Unscrambling has to come before the digest, since the expected values are those of the
      // plain content.
      if (unscramble) unscramble_bytes(buffer_.data(), want);
      digest->Update(buffer_.data(), want);
      offset += want;
      size -= want;
      report_->bytes += want;
      Advance(want);
    }
    return true;
  }

  bool ReadDataFile(uint32_t location, uint32_t size, Digest* digest) {
    uint64_t have = 0;
    // The sum is taken in 64 bits because location and size are both 32-bit values. Location
    // 4,294,967,000 plus size 1,000 gives 4,294,968,000, where 32 bits would wrap to 704 and pass
    // the test.
    if (!client_->mapdata.valid() || !client_->mapdata.Size(&have) || uint64_t{location} + size > have) {
      Advance(size);
      return false;
    }
    return ReadRange(client_->mapdata, location, size, digest, client_->header.version > kLastPlainVersion);
  }

  void Compare(const std::string& path, uint32_t offset, const uint8_t* node, Digest digest, uint32_t size) {
    // With a manifest, the item is looked up by its slashed path, and size and hash decide alone;
    // the node's checksum is not consulted.
    if (manifest_) {
      const ReleaseItem* expected = manifest_->FindItem(path);
      if (!expected) {
        Bad(path, "not in the release", offset);
      } else if (expected->size != size || expected->hash != digest.hasher.Final()) {
        Bad(path, "differs", offset);
      } else {
        ++report_->good;
      }
      return;
    }
    // Stored turns a computed 0xFFFFFFFF into 0xFFFFFFFE for content that is not empty, so a node
    // value of 0xFFFFFFFF on such an item can be read as unknown and counted as unchecked.
    const uint32_t checksum = Load32(node + item_node::kChecksum);
    // An empty item's checksum is the start value itself: there is nothing it could not know.
    if (checksum == kNone && size != 0) {
      ++report_->unchecked;
    } else if (Digest::Stored(digest.crc, size) != checksum) {
      Bad(path, "differs", offset);
    } else {
      ++report_->good;
    }
  }

  // A member arrives inside its group's blob: whether a session fetches it follows its head,
  // and a member of size 0 keeps its state when the group is written.
  int Member(uint32_t offset, const uint8_t* node, const std::string& repo_path, const std::string& path) {
    uint32_t head = offset;
    // Through the published links: a written member's location points into the data file.
    for (int step = 0; step < kMaxGroupSteps && node_at(client_, head); ++step) {
      const uint8_t* p = published_.data() + head;
      // The walk ends at the first node that is not a member. The step limit also ends it when
      // links form a circle.
      if (StateOf(p) != MY_STATE_LIST_MEMBER) break;
      head = Load32(p + item_node::kLocation);
    }
    // The links came from the published tree, but the head's state is taken from the map, which
    // records whether the group was written.
    const uint8_t* h = node_at(client_, head);
    if (h && StateOf(h) == MY_STATE_LIST_FIRST &&
        !(h[item_node::kState] & (MY_FLAG_REQUIRED | MY_FLAG_EXTRACT)))
      return 0;  // the group is fetched only on demand: not part of an installation
    ++report_->items;
    const bool group_written = h && (StateOf(h) == MY_STATE_DONE || StateOf(h) == MY_STATE_MAPDATA);
    // Writing a group changes the state of its members that have content. One still in the member
    // state is therefore fine only if the group was written and its own size is 0.
    if (!group_written || Load32(node + item_node::kSize) != 0) {
      Bad(path, "not installed", offset);
      return 0;
    }
    uint64_t have = 0;
    if (IsRealFile(published_.data() + offset) && platform::FileSizeBeneath(repo_path, &have) && have != 0) {
      Bad(path, "differs (size " + std::to_string(have) + ", expected 0)", offset);
      return 0;
    }
    // A fresh digest stands for empty content, so the comparison works as for any other item of
    // size 0.
    Compare(path, offset, node, Digest{}, 0);
    return 0;
  }

  int BlockFile(uint32_t offset, const uint8_t* node, const std::string& repo_path, const std::string& path) {
    const uint32_t size = Load32(node + item_node::kSize);
    const uint32_t first = Load32(node + item_node::kLocation);
    uint32_t count = 0;
    if (!block_run(client_, first, &count)) {
      Bad(path, "its block table is damaged", offset);
      Advance(size);
      return 0;
    }
    platform::File file =
        SysCreateFileA(repo_path, platform::Access::kRead, platform::Disposition::kOpenExisting);
    uint64_t have = 0;
    if (!file.valid() || !file.Size(&have)) {
      Bad(path, "missing", offset);
      Advance(size);
      return 0;
    }
    const ReleaseBlockFile* expected = manifest_ ? manifest_->FindBlockFile(path) : nullptr;
    // The equal block count is also what keeps the index into expected->blocks valid in the loop
    // below.
    if (manifest_ && (!expected || expected->blocks.size() != count || expected->size != size)) {
      Bad(path, expected ? "differs from the release's block layout" : "not in the release", offset);
      Advance(size);
      return 0;
    }
    std::vector<uint32_t> bad;
    bool not_installed = false;
    // Without a release, the blocks back to back make up the file the checksum is of.
    uint32_t whole_crc = kCrcStart;
    uint64_t covered = 0;
    bool contiguous = true;
    // The numbers collected in bad count from the file's first block, not from the start of the
    // block table; mark_for_repair adds the first index again.
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* entry = block_at(client_, first + i);
      const uint32_t at = Load32(entry + block_entry::kFileOffset);
      const uint32_t length = Load32(entry + block_entry::kSize);
      if ((entry[block_entry::kState] & MY_STATE_MASK) != MY_STATE_DONE) {
        not_installed = true;
        bad.push_back(i);
        Advance(length);
        continue;
      }
      // The file may be shorter than its layout. A block that ends beyond the file is bad without
      // being read.
      if (uint64_t{at} + length > have) {
        bad.push_back(i);
        Advance(length);
        continue;
      }
      // Tracks whether the blocks join without gaps: one at 0 with length 4096 followed by one at
      // 4096 keeps this true, while a next block at 10000 clears it for good.
      contiguous = contiguous && at == covered;
      covered = uint64_t{at} + length;
      Digest digest;
      // The hash starts anew for each block, but the checksum continues from the block before, so
      // that it ends up covering the whole sequence.
      digest.crc = whole_crc;
      if (!ReadRange(file, at, length, &digest)) {
        bad.push_back(i);
        continue;
      }
      whole_crc = digest.crc;
      if (manifest_ && digest.hasher.Final() != expected->blocks[i]) bad.push_back(i);
    }
    // Skipped blocks leave holes in whole_crc, so this return must come before the checksum
    // comparison. If at least one block was never fetched, the text says "not installed" even when
    // others differ.
    if (!bad.empty()) {
      Bad(path,
          not_installed
              ? "not installed (" + std::to_string(bad.size()) + " of " + std::to_string(count) + " blocks)"
              : "differs (" + std::to_string(bad.size()) + " of " + std::to_string(count) + " blocks)",
          offset, bad);
      return 0;
    }
    if (manifest_) {
      ++report_->good;
      return 0;
    }
    const uint32_t checksum = Load32(node + item_node::kChecksum);
    // The running checksum equals that of the file only if the blocks fill it from 0 to size
    // without a gap. Otherwise there is nothing to compare, and the file counts as unchecked.
    if (checksum == kNone || !contiguous || covered != size) {
      ++report_->unchecked;
    } else if (Digest::Stored(whole_crc, size) != checksum || have != size) {
      // The file's length is compared too, because bytes after the last block are not part of the
      // checksum.
      Bad(path, "differs", offset);
    } else {
      ++report_->good;
    }
    return 0;
  }

  PatchClient* client_;
  const std::vector<uint8_t>& published_;  // the directory file's tree, same offsets
  const ReleaseManifest* manifest_;
  VerifyReport* report_;
  const VerifyProgress& progress_;
  std::vector<uint8_t> buffer_;
  uint64_t done_ = 0, total_ = 0;
};

}  // namespace

Result verify_installation(const ReleaseManifest* manifest, VerifyReport* report,
                           const VerifyProgress& progress) {
  *report = VerifyReport{};
  PatchClient client;
  std::vector<uint8_t> published;
  const char* mismatch = nullptr;
  Result rc = OpenInstalled(&client, &mismatch, &published);
  if (rc != 0) {
    client_close(&client);
    return rc;
  }
  if (mismatch) {
    // Nothing it says can be trusted; the next session installs afresh.
    report->findings.push_back(
        VerifyFinding{kMainMap, std::string("does not match main.dir (") + mismatch + ")", kNone, {}});
    client_close(&client);
    return kResultSuccess;
  }
  // Hashes of another version would make changed items look bad, so the manifest is dropped and
  // the checksums of main.dir are used.
  if (manifest && manifest->version != client.header.version) {
    report->manifest_of_another_version = true;
    manifest = nullptr;
  }
  if (manifest) {
    // The kept release vouches for the directory file's exact bytes too.
    platform::File dir =
        SysCreateFileA("main.dir", platform::Access::kRead, platform::Disposition::kOpenExisting);
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
    // The file is read only up to 64 MiB (67,108,864 bytes). If it is larger or cannot be read in
    // full, bytes stays empty, which the next test reports as a difference.
    if (dir.valid() && dir.Size(&size) && size <= (64u << 20)) {
      bytes.resize(static_cast<size_t>(size));
      if (dir.ReadAt(0, bytes.data(), bytes.size()) != static_cast<long long>(bytes.size())) bytes.clear();
    }
    if (bytes.empty() || content_hash(bytes.data(), bytes.size()) != manifest->dir_hash) {
      report->findings.push_back(VerifyFinding{"main.dir", "differs from the release", kNone, {}});
    }
  }
  report->with_manifest = manifest != nullptr;

  Verifier verifier(&client, published, manifest, report, progress);
  WalkContext walk;
  walk.client = &client;
  walk.recursive = true;
  uint64_t total = 0;
  // The first walk only adds up sizes, so that progress calls in the second walk can give a final
  // total.
  walk.callback = [&](PatchClient* c, const char*, uint32_t offset) {
    if (const uint8_t* node = node_at(c, offset)) total += verifier.Planned(node);
    return 0;
  };
  int walked = walk_tree(&walk, nullptr, kNone);
  if (walked == 0) {
    verifier.set_total(total);
    walk.callback = [&](PatchClient*, const char*, uint32_t offset) { return verifier.Item(offset); };
    walked = walk_tree(&walk, nullptr, kNone);
  }
  // The verifier reads through the client's tree and data file, so the client may be closed only
  // after both walks.
  client_close(&client);
  return walked == 0 ? kResultSuccess : kResultReadFile;
}

// Works on two views of the same tree: the published one supplies the original state, and the
// installed one is changed in memory and written back to main.map node by node.
Result mark_for_repair(const VerifyReport& report) {
  PatchClient published;
  if (check_dir_file("main.dir") != DirCheck::kValid || client_open(&published, "main") != 0) {
    client_close(&published);
    return kResultNoMainDir;
  }
  PatchClient installed;
  const char* mismatch = nullptr;
  Result rc = OpenInstalled(&installed, &mismatch);
  if (rc != 0 || mismatch) {
    // A map file that does not match is built again by the next session: nothing to mark.
    client_close(&published);
    client_close(&installed);
    return rc;
  }
  platform::File map =
      SysCreateFileA(kMainMap, platform::Access::kReadWrite, platform::Disposition::kOpenExisting);
  bool ok = map.valid();

  auto write_node = [&](uint32_t offset) {
    // A node length of 0 means there is nothing valid to write and counts as a failure.
    const size_t length = node_length(&installed, offset);
    return length != 0 && map.WriteAt(offset, installed.tree.data() + offset, length);
  };
  // The published state, location and packed size of the node come back.
  auto reset_node = [&](uint32_t offset) {
    uint8_t* mine = node_at(&installed, offset);
    const uint8_t* theirs = node_at(&published, offset);
    if (!mine || !theirs) return false;
    mine[item_node::kState] = theirs[item_node::kState];
    // State and location have to return together. A written node's location can point into the
    // data file, which would be wrong for a state that means not yet fetched.
    std::memcpy(mine + item_node::kLocation, theirs + item_node::kLocation, 8);
    return write_node(offset);
  };

  for (const VerifyFinding& finding : report.findings) {
    if (!ok) break;
    if (finding.offset == kNone) continue;  // main.dir itself: a session fetches it when removed
    uint8_t* node = node_at(&installed, finding.offset);
    const uint8_t* theirs = node_at(&published, finding.offset);
    if (!node || !theirs) continue;
    if (StateOf(node) == MY_STATE_BLOCKS) {
      const uint32_t first = Load32(node + item_node::kLocation);
      uint32_t count = 0;
      if (!block_run(&installed, first, &count)) continue;
      std::vector<uint32_t> blocks = finding.blocks;
      // Findings that concern the whole file, such as "missing", carry no block list, so each of
      // its blocks is marked.
      if (blocks.empty()) {
        for (uint32_t i = 0; i < count; ++i) blocks.push_back(i);
      }
      for (uint32_t i : blocks) {
        if (i >= count) continue;
        uint8_t* entry = block_at(&installed, first + i);
        entry[block_entry::kState] = MY_STATE_BLOCKS | MY_FLAG_REQUIRED;
        // Entries are written in place at their index in the whole table: with first 40 and block
        // 2, entry 42 is written. After a failed write the remaining entries are not written.
        ok = ok &&
             map.WriteAt(kMapBlocksOffset + uint64_t{first + i} * kBlockEntrySize, entry, kBlockEntrySize);
      }
      continue;
    }
    // A member arrives with its group: its head is fetched again, which rewrites every member.
    uint32_t target = finding.offset;
    for (int step = 0; step < kMaxGroupSteps; ++step) {
      const uint8_t* p = node_at(&published, target);
      if (!p || StateOf(p) != MY_STATE_LIST_MEMBER) break;
      target = Load32(p + item_node::kLocation);
    }
    const uint8_t* head = node_at(&published, target);
    // Still standing on a member here means the step limit was reached without finding a head, so
    // the finding is passed over.
    if (!head || StateOf(head) == MY_STATE_LIST_MEMBER) continue;
    // Several findings of one group reset the same head, which writes the same bytes again and
    // does no harm.
    ok = reset_node(target) && ok;
  }
  // Success is returned only after the changes have been synced, since the next session reads its
  // work from this file.
  ok = ok && map.Sync();
  client_close(&published);
  client_close(&installed);
  return ok ? kResultSuccess : kResultWriteFile;
}

void request_repair_on_next_session() { engine_state().process.repair_requested = true; }

bool repair_pending() { return engine_state().process.repair_requested.load(); }

bool installed_folder_behind_link() {
  PatchClient client;
  bool found = false;
  const char* mismatch = nullptr;
  // Without a usable installation, or with a map that does not match, the tree says nothing about
  // installed files and the answer stays false.
  if (OpenInstalled(&client, &mismatch) == 0 && !mismatch) {
    std::unordered_set<std::string> seen;
    WalkContext walk;
    walk.client = &client;
    walk.recursive = true;
    walk.callback = [&](PatchClient* c, const char* name, uint32_t offset) {
      const uint8_t* node = node_at(c, offset);
      if (!node || (node[item_node::kFlags] & MY_FLAG_DELETED)) return 0;
      if (!IsRealFile(node) && StateOf(node) != MY_STATE_BLOCKS) return 0;  // in the data file
      const std::string_view path(name);
      // Tests every parent folder, outermost first, but not the file itself: for data\maps\a.bin
      // these are data and data\maps. The set keeps a folder shared by many files from being
      // tested again.
      for (size_t at = path.find('\\'); at != std::string_view::npos; at = path.find('\\', at + 1)) {
        std::string folder(path.substr(0, at));
        if (!seen.insert(folder).second) continue;
        if (platform::IsLinkBeneath(folder)) {
          found = true;
          // One link is enough, so the walk is ended here. Its return value is ignored below
          // because found already holds the answer.
          return 1;
        }
      }
      return 0;
    };
    (void)walk_tree(&walk, nullptr, kNone);
  }
  client_close(&client);
  return found;
}

void repair_if_requested() {
  // Reading and clearing the flag in one step means a request is served once, even if two callers
  // arrive together. It is not set again when the repair fails.
  if (!engine_state().process.repair_requested.exchange(false)) return;
  ReleaseManifest kept;
  const std::string key = release_key();
  // Without a release key there is nothing to check a signature with, so the kept release is
  // loaded unverified. With a key, only a release that verifies is used.
  const bool have_kept = key.empty() ? load_kept_release_unverified(&kept) : load_kept_release(key, &kept);
  if (!key.empty() && !have_kept)
    patch_log(kPatchLogNetwork, 0,
              "repair: no kept release verifies with the release key: checked against main.dir\r\n");
  VerifyReport report;
  int rc = verify_installation(have_kept ? &kept : nullptr, &report, nullptr);
  // Marking runs only after a verification that succeeded and found something; its result then
  // replaces rc in the log line.
  if (rc == 0 && !report.findings.empty()) rc = mark_for_repair(report);
  patch_log(kPatchLogInfo, 0, "repair: %u of %u items bad or missing, result %d\r\n",
            static_cast<unsigned>(report.findings.size()), static_cast<unsigned>(report.items), rc);
}

}  // namespace brimvale::patch
