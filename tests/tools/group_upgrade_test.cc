// Upgrades of small files in groups, with the real publisher, patch server and engine command
// line: groups stay, changed members (the first file of a folder and real files too) come in
// new groups of changed files or alone, and every kind of installation ends byte-correct: one
// that had the previous version, one that had not yet fetched the group, a fresh one, and one
// more version on top.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "patch/loopback_server.h"
#include "patch/session_support.h"
#include "support/temp_dir.h"
#include "tests/tools/repo_reader.h"
#include "tools/common/lzma_encoder.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = brimvale::patch;

// Four folders of 40 files (one group each, "f0.txt" first), one of pictures, which travel
// raw, and one of real files (names without an extension of the formats).
Tree Version1() {
  Tree t;
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 40; ++i) {
      t["g" + std::to_string(d) + "/f" + std::to_string(i) + ".txt"] = Content(2500 + 37 * i, d * 100 + i);
    }
  }
  for (int i = 0; i < 10; ++i) t["raw/p" + std::to_string(i) + ".png"] = Content(3000, 900 + i);
  for (int i = 0; i < 30; ++i) t["real/n" + std::to_string(i)] = Content(2000 + 11 * i, 1000 + i);
  t["Brimvale.exe"] = "MZ" + Content(20000, 1);
  return t;
}

// Two members changed and one removed in every folder, the first file of one changed, a new
// file, a changed picture; real files changed (the first one too) and removed.
Tree Version2() {
  Tree t = Version1();
  for (int d = 0; d < 4; ++d) {
    const std::string g = "g" + std::to_string(d) + "/";
    t[g + "f5.txt"] = Content(2600, 5000 + d);
    t[g + "f17.txt"] = Content(1900, 6000 + d);
    t.erase(g + "f23.txt");
  }
  t["g3/f0.txt"] = Content(2500, 5100);
  t["g0/new.txt"] = Content(800, 7000);
  t["raw/p3.png"] = Content(3100, 7001);
  t["real/n0"] = Content(2100, 7100);
  t["real/n7"] = Content(1800, 7101);
  t.erase("real/n9");
  return t;
}

// On top of version 2: another member of a group that kept placeholders changes, a removed
// file comes back, the first file of a group with placeholders changes, and a real file that
// changed before changes again.
Tree Version3() {
  Tree t = Version2();
  t["g0/f8.txt"] = Content(2000, 8000);
  t["g1/f23.txt"] = Content(2222, 8001);
  t["g2/f0.txt"] = Content(2700, 8002);
  t["real/n0"] = Content(2300, 8003);
  t["real/n9"] = Content(1500, 8004);
  return t;
}

// brimvale-patch on GAME against PORT; its exit status.
int Patch(const std::string& game, uint16_t port) {
  return Run({PatchBinary(), "--dir", game, "--server", "127.0.0.1:" + std::to_string(port), "--quiet"});
}

// Bytes the server sent on the connections it closed, from its log, after the first SKIP bytes
// of the log.
uint64_t SentSince(const std::string& log, size_t skip) {
  std::string text = ReadAll(log).substr(skip);
  uint64_t sent = 0;
  std::regex closed(" closed requests=[0-9]+ sent=([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), closed); it != std::sregex_iterator(); ++it) {
    sent += std::stoull((*it)[1].str());
  }
  return sent;
}

// What the files that are new or changed from OLD to NEW cost packed each alone, at the
// publisher's level of these tests: pictures as they are, the rest compressed.
uint64_t PackedAlone(const Tree& old_tree, const Tree& new_tree) {
  uint64_t total = 0;
  brimvale::tools::LzmaOptions lzma;
  lzma.level = 1;
  for (const auto& [path, content] : new_tree) {
    auto it = old_tree.find(path);
    if (it != old_tree.end() && it->second == content) continue;
    std::vector<uint8_t> packed;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) {
      total += content.size();
    } else if (brimvale::tools::lzma_encode_raw(reinterpret_cast<const uint8_t*>(content.data()),
                                                content.size(), lzma, &packed)) {
      total += packed.size();
    }
  }
  return total;
}

class GroupUpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    published_ = new TempDir();
    const std::string root = published_->path().string();
    WriteTree(root + "/src1", Version1());
    WriteTree(root + "/src2", Version2());
    WriteTree(root + "/src3", Version3());
    ok_ = PublishBuild(root + "/src1", root + "/pub1", "0x06020005") &&
          PublishUpdate(root + "/pub1", root + "/src2", root + "/pub2", "0x06020006") &&
          PublishUpdate(root + "/pub2", root + "/src3", root + "/pub3", "0x06020007");
  }
  static void TearDownTestSuite() { delete published_; }

  void SetUp() override {
    ASSERT_TRUE(ok_);
    PointLink(link_, published_->file("pub1"));
    server_ = std::make_unique<Patchd>(link_, log_);
    ASSERT_NE(server_->port(), 0);
  }
  void Serve(const char* folder, uint32_t version) {
    PointLink(link_, published_->file(folder));
    ASSERT_TRUE(server_->Reload(version));
  }
  size_t LogSize() const { return fs::exists(log_) ? static_cast<size_t>(fs::file_size(log_)) : 0; }
  static uint64_t Size(const char* folder, const char* file) {
    return fs::file_size(published_->file(folder) + "/" + file);
  }

  static TempDir* published_;
  static bool ok_;
  TempDir work_;
  std::string game_ = work_.file("game");
  std::string link_ = work_.file("repo");
  std::string log_ = work_.file("patchd.log");
  std::unique_ptr<Patchd> server_;
};

TempDir* GroupUpgradeTest::published_ = nullptr;
bool GroupUpgradeTest::ok_ = false;

TEST_F(GroupUpgradeTest, AnInstalledPreviousVersionFetchesOnlyTheNewGroups) {
  ASSERT_EQ(Patch(game_, server_->port()), 0);
  ASSERT_EQ(VerifyInstall(game_, Version1()), "");
  Serve("pub2", 0x06020006);
  const size_t before = LogSize();
  ASSERT_EQ(Patch(game_, server_->port()), 0);
  EXPECT_EQ(VerifyInstall(game_, Version2()), "");
  // Nothing but the directory file and what the update appended (the changed files' new
  // groups and items) with a little protocol around them: an old group fetched again would add
  // about 50 KB. At most 1.5 times what the changed files cost packed alone, plus the directory
  // file.
  const uint64_t appended = Size("pub2", "main.pack") - Size("pub1", "main.pack");
  const uint64_t wire = SentSince(log_, before);
  EXPECT_LE(wire, appended + Size("pub2", "main.dir") + 4096) << "appended " << appended;
  EXPECT_LE(wire, 3 * PackedAlone(Version1(), Version2()) / 2 + Size("pub2", "main.dir"))
      << "wire " << wire << ", packed alone " << PackedAlone(Version1(), Version2());

  // One more version on top: only its own changes travel, a changed first file too.
  Serve("pub3", 0x06020007);
  const size_t before3 = LogSize();
  ASSERT_EQ(Patch(game_, server_->port()), 0);
  EXPECT_EQ(VerifyInstall(game_, Version3()), "");
  const uint64_t wire3 = SentSince(log_, before3);
  EXPECT_LE(wire3, Size("pub3", "main.pack") - Size("pub2", "main.pack") + Size("pub3", "main.dir") + 4096);
  EXPECT_LE(wire3, 3 * PackedAlone(Version2(), Version3()) / 2 + Size("pub3", "main.dir"))
      << "wire " << wire3 << ", packed alone " << PackedAlone(Version2(), Version3());
}

TEST_F(GroupUpgradeTest, FreshInstallsReadTheOldBlobsThroughThePlaceholders) {
  for (const auto& [folder, version, tree] :
       {std::tuple{"pub2", 0x06020006u, Version2()}, std::tuple{"pub3", 0x06020007u, Version3()}}) {
    SCOPED_TRACE(folder);
    fs::remove_all(game_);
    Serve(folder, version);
    ASSERT_EQ(Patch(game_, server_->port()), 0);
    EXPECT_EQ(VerifyInstall(game_, tree), "");
  }
}

// An installation of version 1 that had not yet fetched the groups (an interrupted install):
// the groups it still waits for are read through the placeholders of version 2.
TEST_F(GroupUpgradeTest, AGroupNotYetFetchedIsCompletedByTheUpgrade) {
  ASSERT_EQ(Patch(game_, server_->port()), 0);
  RepoImage v1;
  ASSERT_TRUE(v1.Load(published_->file("pub1"))) << v1.error;
  {
    ScopedChdir in(game_);
    pf::PatchClient client;
    ASSERT_EQ(pf::client_open_with_map(&client), pf::kResultSuccess);
    int pending = 0;
    for (const NodeInfo& n : v1.nodes) {  // the groups' anchors too, which are deleted nodes
      const uint8_t state = v1.state(n.offset);
      if (n.is_dir || n.path.rfind("g", 0) != 0 ||
          (state != pf::MY_STATE_LIST_FIRST && state != pf::MY_STATE_LIST_MEMBER))
        continue;
      std::memcpy(pf::node_at(&client, n.offset), v1.node(n.offset), pf::node_length(&client, n.offset));
      ASSERT_EQ(pf::client_update_item(&client, n.offset), 0);
      ++pending;
    }
    EXPECT_EQ(pending, 160 + 4);
    pf::client_close(&client);
  }
  Serve("pub2", 0x06020006);
  ASSERT_EQ(Patch(game_, server_->port()), 0);
  EXPECT_EQ(VerifyInstall(game_, Version2()), "");
}

}  // namespace
}  // namespace brimvale::testing
