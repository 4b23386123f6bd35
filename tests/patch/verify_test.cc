// Verify of an installed game over hand-made repositories (main.dir, the map file a session
// leaves, the data file and real files): empty items are checked like any other, and what a
// session leaves unfetched by its rules is not a fault. Each case runs against the directory
// file's checksums and against a release manifest.
#include "patch/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patch/format.h"
#include "patch/repo_builder.h"
#include "patch/repository.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using testing::ItemSpec;
using testing::RepoBuilder;
using testing::ScopedChdir;
using testing::TempDir;

constexpr uint8_t kRequired = MY_FLAG_REQUIRED;

uint32_t Checksum(const std::string& content) {
  const uint32_t crc =
      dir_crc_update(kCrcStart, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  return crc == kNone && !content.empty() ? kNone - 1 : crc;
}

// A published repository with its installed state: the map starts as the tree of main.dir and
// each case sets the states a session leaves, then damages something.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { b_.header().version = kLastPlainVersion; }  // a plain data file

  uint32_t Item(const std::string& name, ItemSpec spec, const std::string& content = "") {
    spec.size = static_cast<uint32_t>(content.size());
    if (!content.empty()) spec.checksum = Checksum(content);
    const uint32_t at = b_.AddItem(kNone, name, spec);
    content_[at] = content;
    return at;
  }

  // Writes main.dir and a map file holding the published tree, then the manifest of it.
  void Publish() {
    b_.WriteDir("main.dir");
    map_ = b_.MapImage();
    const std::string dir = dir_.Read("main.dir");
    manifest_.version = b_.header().version;
    manifest_.dir_hash = content_hash(dir.data(), dir.size());
    for (const auto& [offset, content] : content_) {
      const uint8_t* node = b_.node(offset);
      manifest_.items[item_file_name(node)] = {content_hash(content.data(), content.size()),
                                               static_cast<uint32_t>(content.size())};
    }
  }

  // The node as a session writes it back: a plain state byte, a location.
  void Installed(uint32_t offset, uint8_t state, uint32_t location = 0) {
    map_[offset + item_node::kState] = state;
    Store32(map_.data() + offset + item_node::kLocation, location);
  }

  // The findings ("path: what", sorted) against the checksums and against the manifest, which
  // must agree; *good gets the count of good items.
  std::vector<std::string> Findings(uint64_t* good = nullptr) {
    RepoBuilder::WriteFile("main.map", map_);
    std::vector<std::string> seen[2];
    uint64_t good_count[2] = {};
    for (int with_manifest = 0; with_manifest < 2; ++with_manifest) {
      VerifyReport report;
      EXPECT_EQ(verify_installation(with_manifest ? &manifest_ : nullptr, &report, nullptr), kResultSuccess);
      EXPECT_EQ(report.unchecked, 0u);
      for (const VerifyFinding& f : report.findings) seen[with_manifest].push_back(f.path + ": " + f.what);
      std::sort(seen[with_manifest].begin(), seen[with_manifest].end());
      good_count[with_manifest] = report.good;
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(good_count[0], good_count[1]);
    if (good) *good = good_count[0];
    return seen[0];
  }

  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
  RepoBuilder b_;
  std::map<uint32_t, std::string> content_;
  std::vector<uint8_t> map_;
  ReleaseManifest manifest_;
};

// Empty items have the start value as their checksum, which reads as unknown; they are checked
// all the same: a real file must be there and empty, an item of the data file must lie in it.
TEST_F(VerifyTest, EmptyItemsAreChecked) {
  const uint32_t exe = Item("empty.exe", {.code = kCodeNoExtension});
  const uint32_t dll = Item("empty", {.code = 28, .state = MY_STATE_NEED | kRequired | MY_FLAG_EXTRACT});
  const uint32_t txt = Item("empty", {.code = 12});
  const uint32_t head = Item("hollow", {.code = 12, .state = MY_STATE_LIST_FIRST | kRequired, .packed = 8});
  const uint32_t real_head =
      Item("hollow", {.code = 28, .state = MY_STATE_LIST_FIRST | kRequired | MY_FLAG_EXTRACT, .packed = 8});
  Publish();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> findings;
    uint64_t good = 4;
  };
  const std::vector<Case> cases = {
      {"as installed", [] {}, {}, 5},
      {"a stale real file",
       [this] { dir_.Write("empty.exe", "twelve bytes"); },
       {"empty.exe: differs (size 12, expected 0)"}},
      {"a real file missing", [] { std::filesystem::remove("empty.dll"); }, {"empty.dll: missing"}},
      {"an item fetched alone marked done",
       [&] { Installed(txt, MY_STATE_DONE); },
       {"empty.txt: not in the data file"}},
      {"a stale file under an empty head",
       [this] { dir_.Write("hollow.dll", "old"); },
       {"hollow.dll: differs (size 3, expected 0)"}},
      // Where the map points past the data file's end, nothing it says holds.
      {"the data file shorter than the location",
       [this] { dir_.Write("main.mapdata", "123"); },
       {"main.map: does not match main.dir (an item beyond the end of main.mapdata)"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("empty.exe", "");
    dir_.Write("empty.dll", "");
    std::filesystem::remove("hollow.dll");  // an empty head writes nothing
    dir_.Write("main.mapdata", "12345");
    Installed(exe, MY_STATE_DONE);
    Installed(dll, MY_STATE_DONE);
    Installed(txt, MY_STATE_MAPDATA, 5);
    Installed(head, MY_STATE_DONE);
    Installed(real_head, MY_STATE_DONE);
    c.change();
    uint64_t good = 0;
    EXPECT_EQ(Findings(&good), c.findings);
    EXPECT_EQ(good, c.good);
  }
}

// A group arrives with its head: a group whose head is neither required nor extracted is not
// fetched, whatever its members' flags say, and a member of size 0 keeps its state when its
// group is written.
TEST_F(VerifyTest, GroupMembersFollowTheirHead) {
  const uint32_t optional = Item("optional", {.state = MY_STATE_LIST_FIRST, .packed = 20}, "head");
  const uint32_t wanted_member =
      Item("wanted_member", {.state = MY_STATE_LIST_MEMBER | kRequired, .location = optional}, "abc");
  const uint32_t head = Item("head", {.state = MY_STATE_LIST_FIRST | kRequired, .packed = 20}, "abcd");
  const uint32_t hollow = Item("hollow", {.state = MY_STATE_LIST_MEMBER | kRequired, .location = head});
  const uint32_t full = Item("full", {.state = MY_STATE_LIST_MEMBER | kRequired, .location = hollow}, "xyz");
  (void)wanted_member;
  Publish();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> findings;
    uint64_t good;
  };
  const std::vector<Case> cases = {
      {"as a session leaves it", [] {}, {}, 3},
      {"the group to be fetched again",
       [&] { Installed(head, MY_STATE_LIST_FIRST | kRequired, 0); },
       {"head.txt: not installed", "hollow.txt: not installed"},
       1},
      {"a member its written group left out",
       [&] { Installed(full, MY_STATE_LIST_MEMBER | kRequired, hollow); },
       {"full.txt: not installed"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("main.mapdata", "abcdxyz");
    Installed(head, MY_STATE_MAPDATA, 0);
    Installed(full, MY_STATE_MAPDATA, 4);
    c.change();
    uint64_t good = 0;
    EXPECT_EQ(Findings(&good), c.findings);
    EXPECT_EQ(good, c.good);
  }
}

}  // namespace
}  // namespace brimvale::patch
