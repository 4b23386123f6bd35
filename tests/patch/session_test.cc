// The update session against the real publisher and patch server: a fresh install, a small
// upgrade across the scrambling version, big upgrades with changed blocks, and the edge cases
// and faults around them. Every session is followed by a check of every item's bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/patch_log.h"
#include "patch/disk_space.h"
#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/hosts.h"
#include "patch/maintenance.h"
#include "patch/pipeline.h"
#include "patch/progress.h"
#include "patch/verify.h"
#include "platform/file.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "patch/loopback_server.h"
#include "patch/session_support.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

namespace fs = std::filesystem;
using testing::Content;
using testing::Patchd;
using testing::ReadAll;
using testing::TempDir;
using testing::Tree;
using testing::VerifyInstall;
using testing::WriteAll;

constexpr uint32_t kV1 = 0x06020005;  // data file plain
constexpr uint32_t kV2 = 0x06020006;  // small change across the scrambling version
constexpr uint32_t kV3 = 0x06030000;  // big change: one block of the block file changes
constexpr uint32_t kV4 = 0x06040000;  // big change: another block changes

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

Tree Tree1() {
  Tree t;
  t["data/hero.tex"] = Content(20000, 1);
  for (int i = 0; i < 30; ++i)
    t["data/text/line" + std::to_string(i) + ".txt"] = Content(200 + 31 * i, 10 + i);
  t["data/empty.txt"] = "";
  t["data/old.lua"] = Content(3000, 2);
  t["data/big.lua"] = Content(150000, 3);
  t["video/intro.video"] = Content(400000, 4);  // block file: 7 blocks of 65,536
  t["Brimvale.exe"] = "MZ" + Content(5000, 5);
  t["bin/tool.exe"] = Content(190000, 6);  // a real file, below the block threshold
  t["GameClient.config"] = "<config>1</config>";
  t["README"] = "code 37, a real file";
  return t;
}

Tree Tree2() {
  Tree t = Tree1();
  t["data/hero.tex"] = Content(21000, 21);
  t["data/text/line3.txt"] = "changed line";
  t["data/new/quest.lua"] = Content(4000, 22);
  t["GameClient.config"] = "<config>2</config>";
  t.erase("data/old.lua");
  t.erase("README");
  return t;
}

// A changed block in the middle of the block file.
Tree Tree3() {
  Tree t = Tree2();
  std::string& video = t["video/intro.video"];
  for (size_t i = 2 * 65536 + 100; i < 2 * 65536 + 5000; ++i) video[i] = static_cast<char>(i * 7);
  t["data/text/line4.txt"] = "v3";
  t["bin/tool.exe"] = Content(300000, 7);  // grows into a block file
  return t;
}

Tree Tree4() {
  Tree t = Tree3();
  std::string& video = t["video/intro.video"];
  for (size_t i = 5 * 65536 + 10; i < 5 * 65536 + 900; ++i) video[i] = static_cast<char>(i * 13);
  std::string& tool = t["bin/tool.exe"];
  for (size_t i = 4 * 65536 + 10; i < 4 * 65536 + 900; ++i) tool[i] = static_cast<char>(i * 5);
  return t;
}

// Published once for the whole suite: pub1..pub4.
class Published {
 public:
  Published() {
    const std::string root = dir_.path().string();
    testing::WriteTree(root + "/src1", Tree1());
    testing::WriteTree(root + "/src2", Tree2());
    testing::WriteTree(root + "/src3", Tree3());
    testing::WriteTree(root + "/src4", Tree4());
    ok_ = testing::PublishBuild(root + "/src1", root + "/pub1", Hex(kV1)) &&
          testing::PublishUpdate(root + "/pub1", root + "/src2", root + "/pub2", Hex(kV2)) &&
          testing::PublishUpdate(root + "/pub2", root + "/src3", root + "/pub3", Hex(kV3)) &&
          testing::PublishUpdate(root + "/pub3", root + "/src4", root + "/pub4", Hex(kV4));
  }
  bool ok() const { return ok_; }
  std::string pub(int n) const { return dir_.file("pub" + std::to_string(n)); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Made once for the whole run; removed when the test program ends.
std::unique_ptr<Published> g_published;

std::vector<int>* g_callbacks = nullptr;
// What the session thread's record named when the session reported its result, as the
// launcher reads it.
platform::WriteFailure g_reported_failure;
void Record(void*, int code) {
  if (g_callbacks) g_callbacks->push_back(code);
  g_reported_failure = platform::LastWriteFailure();
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_published) g_published = std::make_unique<Published>();
  }

  void SetUp() override {
    if (OverHttp() && !testing::NginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(g_published->ok());
    fs::create_directories(game_.path());
    link_ = work_.file("repo");
    testing::PointLink(link_, g_published->pub(1));
    reset_patch_log_for_testing();
    create_patch_log();
    reset_engine_state();
    g_callbacks = &callbacks_;
  }
  void TearDown() override {
    g_callbacks = nullptr;
    set_free_space_source({});
    set_host_table(HostTable{});
    destroy_patch_log();
  }

  void Serve(int version_index) {
    if (OverHttp()) return ServeFromWebServer(version_index);
    testing::PointLink(link_, g_published->pub(version_index));
    if (!server_) {
      server_ = std::make_unique<Patchd>(link_);
      ASSERT_NE(server_->port(), 0);
    } else {
      const uint32_t versions[] = {0, kV1, kV2, kV3, kV4};
      ASSERT_TRUE(server_->Reload(versions[version_index]));
    }
    UseHost(server_->port());
  }
  // With BRIMVALE_TEST_TRANSPORT=http the same versions are served as static files by nginx
  // (`current` naming the folder), so the session above the transport is tried over both.
  static bool OverHttp() {
    const char* transport = std::getenv("BRIMVALE_TEST_TRANSPORT");
    return transport != nullptr && std::string(transport) == "http";
  }
  void ServeFromWebServer(int version_index) {
    const fs::path releases = work_.path() / "www" / "releases";
    if (!nginx_) {
      fs::create_directories(releases);
      for (int n = 1; n <= 4; ++n)
        fs::create_directory_symlink(g_published->pub(n), releases / ("v" + std::to_string(n)));
      nginx_ = std::make_unique<testing::NginxServer>(work_.path() / "www", work_.path() / "nginx");
      ASSERT_TRUE(nginx_->running());
    }
    WriteAll((releases / "current.new").string(), "v" + std::to_string(version_index) + "\n");
    fs::rename(releases / "current.new", releases / "current");
    HostTable hosts;
    hosts.count = 1;
    hosts.entries[0] = {nginx_->http_url("releases"), 0, 0, 1, nginx_->http_url("releases")};
    set_host_table(hosts);
  }
  static void UseHost(uint16_t port) {
    HostTable hosts;
    hosts.count = 1;
    hosts.entries[0] = {"127.0.0.1", port, 0, 1};
    set_host_table(hosts);
  }

  int Session() {
    callbacks_.clear();
    create_patch_log();  // starts over with no recorded code
    SessionParams params;
    params.callback = Record;
    return patch_thread(&params);
  }

  std::string game(const std::string& name) const { return game_.file(name); }

  TempDir work_;
  TempDir game_;
  testing::ScopedChdir chdir_{game_.path()};
  std::string link_;
  std::unique_ptr<Patchd> server_;
  std::unique_ptr<testing::NginxServer> nginx_;
  std::vector<int> callbacks_;
};

void FreeMiB(uint64_t mib) {
  set_free_space_source([mib](uint64_t* bytes) {
    *bytes = mib << 20;
    return true;
  });
}

// A session asked to repair says so before it reads the game back, then connects as usual.
TEST_F(SessionTest, RepairSaysVerifyingBeforeConnecting) {
  Serve(1);
  ASSERT_EQ(Session(), 0);
  callbacks_.clear();
  request_repair_on_next_session();
  EXPECT_TRUE(repair_pending());
  ASSERT_EQ(Session(), 0);
  EXPECT_FALSE(repair_pending());
  EXPECT_EQ(callbacks_, (std::vector<int>{kCallbackVerifying, 1, 3, 0}));
  EXPECT_STREQ(callback_text(kCallbackVerifying), "verifying the installed files");
}

TEST_F(SessionTest, InstallThenSmallThenBigUpgradeHoldPublishedBytes) {
  Serve(1);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(callbacks_, (std::vector<int>{kCallbackConnecting, kCallbackDownloading, kCallbackFinished}));
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
  EXPECT_TRUE(fs::exists("README"));
  EXPECT_EQ(get_progress(nullptr), 100u);

  // Small upgrade across the scrambling version: the data file is scrambled exactly once.
  std::string plain = ReadAll("main.mapdata");
  Serve(2);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(callbacks_, (std::vector<int>{kCallbackConnecting, kCallbackUpdatingHeader, kCallbackReorganising,
                                          kCallbackDownloading, kCallbackFinished}));
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
  EXPECT_FALSE(fs::exists("README"));  // deleted item: its real file goes
  EXPECT_FALSE(fs::exists(kEncryptMarkerFile));
  EXPECT_FALSE(fs::exists(kServerDirFile));
  std::string scrambled = ReadAll("main.mapdata").substr(0, plain.size());
  scramble_bytes(reinterpret_cast<uint8_t*>(plain.data()), plain.size());
  EXPECT_EQ(scrambled, plain);

  // Big upgrade: the server's block table comes with it, the changed block is fetched.
  Serve(3);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(callbacks_, (std::vector<int>{kCallbackConnecting, kCallbackUpdatingHeader, kCallbackDownloading,
                                          kCallbackFinished}));
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree3()), "");
  EXPECT_FALSE(fs::exists(kMapMergeFile));

  // Up to date: nothing to fetch, nothing written.
  uint64_t size_before = fs::file_size("main.mapdata");
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(callbacks_, (std::vector<int>{kCallbackConnecting, kCallbackDownloading, kCallbackFinished}));
  EXPECT_EQ(installed_client().bytes_to_fetch.load(), 0u);
  EXPECT_EQ(fs::file_size("main.mapdata"), size_before);
  std::string log = ReadAll("launcher.log");
  EXPECT_NE(log.find("begin download"), std::string::npos);
  EXPECT_NE(log.find("download success,version:08x06030000"), std::string::npos);

  // A block file the player deleted or cut comes back whole.
  fs::remove("video/intro.video");
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree3()), "");
  fs::resize_file("video/intro.video", 100000);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree3()), "");
}

// A version whose block table marks unchanged blocks present, installed from nothing: every
// block is fetched, none is left as zeros.
TEST_F(SessionTest, FreshInstallOfLaterVersionFetchesPresentBlocks) {
  Serve(3);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree3()), "");
}

// The player skips version 3: the block changed there is marked present in version 4's table,
// yet the installed file holds the version-1 bytes.
TEST_F(SessionTest, SkippedBigVersionFetchesBlocksChangedInBetween) {
  Serve(2);
  ASSERT_EQ(Session(), 0);
  Serve(4);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree4()), "");
}

// The repository went (a failure path deletes it) but the block file stayed, with the bytes of
// version 1: a fresh install of version 4, whose table marks the block changed in version 3
// present, cannot trust a single block of it.
TEST_F(SessionTest, FreshInstallOverALeftBehindBlockFileFetchesEveryBlock) {
  Serve(2);
  ASSERT_EQ(Session(), 0);
  for (const char* f : {"main.dir", "main.map", "main.mapdata"}) fs::remove(f);
  Serve(4);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree4()), "");
}

// A big upgrade that died after main.mapmerge became main.map and before server.dir became
// main.dir: the old directory file with the new map. The next session upgrades again.
TEST_F(SessionTest, BigUpgradeInterruptedBetweenItsTwoRenamesCompletes) {
  Serve(2);
  ASSERT_EQ(Session(), 0);
  Serve(3);
  {
    PatchClient client;
    ASSERT_EQ(client_open_with_map(&client), kResultSuccess);
    uint32_t server_version = 0;
    ASSERT_EQ(client_reconnect(&client, true, &server_version), kResultVersionMismatch);
    set_network_enabled(true);
    ASSERT_EQ(fetch_main_dir(&client, "server"), kResultSuccess);
    PatchClient server;
    ASSERT_EQ(client_open(&server, "server"), 0);
    MergeContext context;
    context.installed = &client;
    context.server = &server;
    context.big = true;
    context.local_tree_size = client.header.tree_size;
    ASSERT_EQ(merge_tree(&context, nullptr, kNone), 0);
    ASSERT_EQ(merge_mapfile_for_bigversion_change(&context), 1);
    client_close(&server);
    client_close(&client);
    client_disconnect(&client);
    fs::rename(kMapMergeFile, "main.map");
  }
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree3()), "");
}

// A failure in the counting walk reports the recorded cause: the block file cannot be created.
TEST_F(SessionTest, CountingWalkFailureReportsTheRecordedCode) {
  Serve(1);
  fs::create_directories(game("video/intro.video/mine"));  // a folder in use stays
  EXPECT_EQ(Session(), kResultOpenFile);
  EXPECT_TRUE(fs::is_directory(game("video/intro.video/mine")));
  fs::remove_all(game("video/intro.video"));
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
}

// Paths that turn from a folder into a real file (a plain one and a block file) and back into
// a folder across versions, published by the real publisher: every upgrade clears what stood
// at the path before, and later sessions complete too.
TEST_F(SessionTest, PathTurnsFromFolderIntoRealFileAndBack) {
  const Tree trees[] = {
      {{"x/a", Content(3000, 31)},
       {"x/sub/b", "deep"},
       {"x/c.lua", Content(500, 32)},
       {"y/part", Content(900, 33)},
       {"keep.lua", "k1"}},
      {{"x", Content(2500, 34)}, {"y/part", Content(900, 33)}, {"keep.lua", "k2"}},
      {{"x/d", Content(1200, 36)}, {"y", Content(300000, 35)}, {"keep.lua", "k3"}},
  };
  // A small upgrade, then a big one (a block file appears).
  const uint32_t versions[] = {0x06020005, 0x06020006, 0x06030000};
  std::vector<std::string> pubs;
  for (int i = 0; i < 3; ++i) {
    const std::string src = work_.file("src" + std::to_string(i));
    pubs.push_back(work_.file("pub" + std::to_string(i)));
    testing::WriteTree(src, trees[i]);
    ASSERT_TRUE(i == 0 ? testing::PublishBuild(src, pubs[i], Hex(versions[i]))
                       : testing::PublishUpdate(pubs[i - 1], src, pubs[i], Hex(versions[i])));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    testing::PointLink(link_, pubs[i]);
    if (!server_) {
      server_ = std::make_unique<Patchd>(link_);
      ASSERT_NE(server_->port(), 0);
    } else {
      ASSERT_TRUE(server_->Reload(versions[i]));
    }
    UseHost(server_->port());
    ASSERT_EQ(Session(), 0);
    EXPECT_EQ(VerifyInstall(game_.dir(), trees[i]), "");
    EXPECT_EQ(fs::is_directory("x"), i != 1);
    EXPECT_EQ(fs::is_regular_file("y"), i == 2);
    ASSERT_EQ(Session(), 0);  // and the installation is not stuck afterwards
  }
}

// The process may write no file past this size while it lives: a real condition under which a
// chosen file's writes fail (EFBIG), unprivileged.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_signal_ = SIG_DFL;
};

// A failed write to the data file, to a block file or to the map file (each written through a
// descriptor alone) leaves the session thread's record naming that file and why when the session
// reports, which is what the launcher's status line shows; every other file stays below the
// limit.
TEST_F(SessionTest, FailedWriteOfTheDataFileOrABlockFileNamesIt) {
  struct Case {
    const char* what;
    Tree tree;
    std::string file;
    rlim_t limit;
  };
  Tree data_items;  // below the block threshold each, 2.85 MB together
  for (int i = 0; i < 15; ++i) data_items["data/" + std::to_string(i) + ".lua"] = Content(190000, 41 + i);
  const Case cases[] = {
      // The map file holds 2,048,000 bytes of tree area.
      {"data file", data_items, "main.mapdata", 2600000},
      {"block file",
       {{"video/v.video", Content(3000000, 60)}, {"data/c.lua", Content(900, 61)}},
       "video/v.video",
       2600000},
      {"map file", {{"data/c.lua", Content(900, 61)}}, "main.map", 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = work_.file(std::string("src-") + c.what),
                      pub = work_.file(std::string("pub-") + c.what);
    testing::WriteTree(src, c.tree);
    ASSERT_TRUE(testing::PublishBuild(src, pub, Hex(kV1)));
    testing::PointLink(link_, pub);
    server_ = std::make_unique<Patchd>(link_);
    ASSERT_NE(server_->port(), 0);
    UseHost(server_->port());
    for (const auto& entry : fs::directory_iterator(game_.path())) fs::remove_all(entry.path());
    int result = 0;
    {
      FileSizeLimit limit(c.limit);
      result = Session();
    }
    EXPECT_EQ(result, kResultWriteFile) << ReadAll(game("launcher.log"));
    EXPECT_EQ(g_reported_failure.path, game(c.file));
    EXPECT_EQ(g_reported_failure.error, EFBIG);
    ASSERT_EQ(Session(), 0);  // nothing left behind stops the next session
    EXPECT_EQ(g_reported_failure.path, "") << "the next session on this thread names the old file";
    EXPECT_EQ(VerifyInstall(game_.dir(), c.tree), "");
  }
}

// An empty folder left at a real file's path (by an earlier upgrade) gives way to the file; a
// folder with something in it is kept and the session fails.
TEST_F(SessionTest, EmptyFolderAtARealFilePathGivesWay) {
  Serve(1);
  fs::create_directories(game("README"));
  fs::create_directories(game("bin/tool.exe"));
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
  EXPECT_EQ(ReadAll(game("README")), Tree1()["README"]);

  for (const auto& entry : fs::directory_iterator(game_.path())) fs::remove_all(entry.path());
  fs::create_directories(game("README/mine"));
  EXPECT_EQ(Session(), kResultOpenFile);
  EXPECT_TRUE(fs::is_directory(game("README/mine")));
}

TEST_F(SessionTest, EmptyHostTableEndsWith36) {
  set_host_table(HostTable{});
  EXPECT_EQ(Session(), kResultNoHost);
  EXPECT_EQ(callbacks_, (std::vector<int>{kResultNoHost}));
  EXPECT_FALSE(fs::exists("main.dir"));
}

TEST_F(SessionTest, OlderServerEndsWith24AndLeavesRepository) {
  Serve(2);
  ASSERT_EQ(Session(), 0);
  std::string dir = ReadAll("main.dir"), map = ReadAll("main.map");
  Serve(1);
  EXPECT_EQ(Session(), kResultServerOlder);
  EXPECT_EQ(ReadAll("main.dir"), dir);
  EXPECT_EQ(ReadAll("main.map"), map);
}

TEST_F(SessionTest, FreeSpaceBelowEachThreshold) {
  Serve(1);
  FreeMiB(1199);
  EXPECT_EQ(Session(), kResultNoSpaceInstall);
  EXPECT_FALSE(fs::exists("main.dir"));
  FreeMiB(1200);
  ASSERT_EQ(Session(), 0);

  FreeMiB(299);
  EXPECT_EQ(Session(), kResultNoSpaceAfter);  // the session itself succeeded
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");

  Serve(2);
  FreeMiB(599);
  EXPECT_EQ(Session(), kResultNoSpaceUpgrade);
  // The scrambling needs the data file's size in MiB plus 100: the upgrade's 600 MiB pass, then
  // 99 MiB do not.
  auto calls = std::make_shared<int>(0);
  set_free_space_source([calls](uint64_t* bytes) {
    *bytes = (++*calls == 1 ? 600ull : 99ull) << 20;
    return true;
  });
  EXPECT_EQ(Session(), kResultNoSpaceUpgrade);
  EXPECT_EQ(*calls, 2);
  set_free_space_source({});
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
}

TEST_F(SessionTest, CompactionStartsAtExactlyItsThreshold) {
  Serve(2);
  ASSERT_EQ(Session(), 0);
  const uint64_t live = fs::file_size("main.mapdata");

  fs::resize_file("main.mapdata", kCompactionThreshold - 1);  // sparse
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(callbacks_, (std::vector<int>{kCallbackConnecting, kCallbackDownloading, kCallbackFinished}));
  EXPECT_EQ(fs::file_size("main.mapdata"), kCompactionThreshold - 1);

  fs::resize_file("main.mapdata", kCompactionThreshold);
  FreeMiB(799);
  EXPECT_EQ(Session(), kResultNoSpaceCompact);
  FreeMiB(800);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(callbacks_, (std::vector<int>{kCallbackConnecting, kCallbackReorganising, kCallbackDownloading,
                                          kCallbackFinished}));
  EXPECT_LE(fs::file_size("main.mapdata"), live);
  EXPECT_FALSE(fs::exists(kMapBackupFile));
  EXPECT_FALSE(fs::exists(kMapDataReorgFile));
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
}

// main.map already points into the unfinished compacted file when the process dies.
TEST_F(SessionTest, CrashInsideCompactionIsUndone) {
  Serve(2);
  ASSERT_EQ(Session(), 0);
  fs::copy_file("main.map", kMapBackupFile);
  WriteAll(game(kMapDataReorgFile), std::string(4096, 'x'));
  {
    PatchClient client;
    ASSERT_EQ(client_open_with_map(&client), kResultSuccess);
    WalkContext walk;
    walk.client = &client;
    walk.recursive = true;
    walk.callback = [](PatchClient* c, const char*, uint32_t o) {
      uint8_t* node = node_at(c, o);
      if ((node[item_node::kState] & MY_STATE_MASK) != MY_STATE_MAPDATA) return 0;
      Store32(node + item_node::kLocation, 0);
      return client_update_item(c, o);
    };
    ASSERT_EQ(walk_tree(&walk, nullptr), 0);
    client_close(&client);
  }
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
  EXPECT_FALSE(fs::exists(kMapBackupFile));
  EXPECT_FALSE(fs::exists(kMapDataReorgFile));
}

// Which files exist before and after the recovery of an interrupted compaction.
TEST(RecoveryTest, TransientFilesOfCompactionAndScrambling) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::map<std::string, std::string> after;  // file -> content it must have
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"compaction under way",
       {"main.map", "main.mapbk", "main.mapdata", "main.mapdatareorg"},
       {{"main.map", "main.mapbk"}, {"main.mapdata", "main.mapdata"}},
       {"main.mapbk", "main.mapdatareorg"}},
      {"data file renamed away",
       {"main.map", "main.mapbk", "main.mapdatareorg"},
       {{"main.map", "main.map"}, {"main.mapdata", "main.mapdatareorg"}},
       {"main.mapbk", "main.mapdatareorg"}},
      {"compaction finished",
       {"main.map", "main.mapbk", "main.mapdata"},
       {{"main.map", "main.map"}, {"main.mapdata", "main.mapdata"}},
       {"main.mapbk"}},
      {"failed compaction undone, new file left",
       {"main.map", "main.mapdata", "main.mapdatareorg"},
       {{"main.map", "main.map"}, {"main.mapdata", "main.mapdata"}},
       {"main.mapdatareorg"}},
      {"map missing",
       {"main.mapbk", "main.mapdata", "main.mapdatareorg"},
       {{"main.map", "main.mapbk"}, {"main.mapdata", "main.mapdata"}},
       {"main.mapbk", "main.mapdatareorg"}},
      {"scrambled file complete",
       {"main.mapdata", "main_enc.mapdata", "mapdata_already_encrypt.txt"},
       {{"main.mapdata", "main_enc.mapdata"}, {"mapdata_already_encrypt.txt", "mapdata_already_encrypt.txt"}},
       {"main_enc.mapdata"}},
      {"scrambling unfinished",
       {"main.mapdata", "main_enc.mapdata"},
       {{"main.mapdata", "main.mapdata"}},
       {"main_enc.mapdata"}},
      {"upgrade files left behind",
       {"main.map", "main.mapdata", "main.mapmerge", "server.dir"},
       {{"main.map", "main.map"}, {"main.mapdata", "main.mapdata"}},
       {"main.mapmerge", "server.dir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    for (const std::string& f : c.before) WriteAll(dir.file(f), f);  // each file holds its name
    recover_repository_files();
    for (const auto& [file, content] : c.after) EXPECT_EQ(ReadAll(dir.file(file)), content) << file;
    for (const std::string& f : c.gone) EXPECT_FALSE(fs::exists(dir.file(f))) << f;
  }
}

// A crash after the scrambled file was complete and marked, before it replaced main.mapdata:
// the next session puts it in place and does not scramble a second time.
TEST_F(SessionTest, MarkedScrambledFileIsPutInPlaceNotScrambledAgain) {
  Serve(1);
  ASSERT_EQ(Session(), 0);
  std::string data = ReadAll("main.mapdata");
  scramble_bytes(reinterpret_cast<uint8_t*>(data.data()), data.size());
  WriteAll(game(kMapDataEncFile), data);
  WriteAll(game(kEncryptMarkerFile), "");
  Serve(2);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
  EXPECT_FALSE(fs::exists(kEncryptMarkerFile));
  EXPECT_FALSE(fs::exists(kMapDataEncFile));
}

// A kill after main.dir took the version past the scrambling one and before the marker went:
// the next session removes the marker, which no pending scrambling needs.
TEST_F(SessionTest, MarkerLeftPastTheScramblingVersionIsRemoved) {
  Serve(1);
  ASSERT_EQ(Session(), 0);
  Serve(2);
  ASSERT_EQ(Session(), 0);
  WriteAll(game(kEncryptMarkerFile), "");
  ASSERT_EQ(Session(), 0);
  EXPECT_FALSE(fs::exists(game(kEncryptMarkerFile)));
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
}

// The reconnection after an upgrade greets with the new version, so a finished upgrade keeps
// its repository.
TEST_F(SessionTest, UpgradeReconnectsWithTheNewVersion) {
  Serve(2);
  ASSERT_EQ(Session(), 0);
  Serve(3);
  PatchClient& client = installed_client();
  set_network_enabled(true);
  ASSERT_EQ(client_open_with_map(&client), kResultSuccess);
  uint32_t server_version = 0;
  ASSERT_EQ(client_reconnect(&client, true, &server_version), kResultVersionMismatch);
  set_network_enabled(true);
  set_keepalive_flag(false);  // as after a failed keep-alive
  SessionParams params;
  EXPECT_EQ(upgrade_head(&client, server_version, &params), kResultSuccess);
  EXPECT_EQ(client.header.version, kV3);
  EXPECT_TRUE(keepalive_flag());
  EXPECT_TRUE(client.socket.valid() || client.http);
  client_close(&client);
  client_disconnect(&client);
  EXPECT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree3()), "");
}

// Compaction that had to reconnect accepts a newer server: the upgrade follows.
TEST_F(SessionTest, CompactionReconnectAcceptsNewerServer) {
  Serve(2);
  ASSERT_EQ(Session(), 0);
  Serve(3);
  fs::resize_file("main.mapdata", kCompactionThreshold);
  PatchClient& client = installed_client();
  set_network_enabled(true);
  ASSERT_EQ(client_open_with_map(&client), kResultSuccess);
  set_keepalive_flag(false);
  SessionParams params;
  EXPECT_EQ(reorganize_mapdata_file(&client, &params), kResultSuccess);
  EXPECT_TRUE(network_enabled());
  EXPECT_TRUE(client.socket.valid() || client.http);
  client_close(&client);
  client_disconnect(&client);
  EXPECT_LT(fs::file_size("main.mapdata"), kCompactionThreshold);
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree3()), "");
}

// Forwards to the real server and cuts a batch reply in half, once or every time.
class CuttingProxy {
 public:
  CuttingProxy(uint16_t upstream, bool every_time)
      : upstream_(upstream), every_time_(every_time), server_([this](int fd) { Pump(fd); }) {}
  uint16_t port() const { return server_.port(); }
  int cuts() const { return cuts_; }

 private:
  void Pump(int client) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    std::vector<uint8_t> requests;  // client bytes not yet parsed
    uint64_t forwarded = 0;         // server bytes sent on
    uint64_t cut_at = UINT64_MAX;
    uint8_t buffer[65536];
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) break;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || !testing::WriteFully(up, buffer, static_cast<size_t>(n))) break;
        requests.insert(requests.end(), buffer, buffer + n);
        // The client waits for each reply before its next request, so everything sent on so
        // far belongs to earlier requests.
        for (;;) {
          if (requests.size() < 12) break;
          uint32_t command = Load32(requests.data()), first = Load32(requests.data() + 4);
          size_t body = command == 3 ? size_t{first} * 8 : 0;
          if (requests.size() < 12 + body) break;
          if (command == 3 && cut_at == UINT64_MAX && (every_time_ || cuts_ == 0)) {
            uint64_t reply = 0;
            for (uint32_t i = 0; i < first; ++i) reply += Load32(requests.data() + 12 + 8 * i + 4);
            if (reply > 1) cut_at = forwarded + reply / 2;
          }
          requests.erase(requests.begin(), requests.begin() + static_cast<long>(12 + body));
        }
      }
      if (p[1].revents) {
        ssize_t n = ::recv(up, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        size_t send = static_cast<size_t>(n);
        if (forwarded + send >= cut_at) {
          testing::WriteFully(client, buffer, static_cast<size_t>(cut_at - forwarded));
          ++cuts_;
          break;
        }
        if (!testing::WriteFully(client, buffer, send)) break;
        forwarded += send;
      }
    }
    ::close(up);
  }

  uint16_t upstream_;
  bool every_time_;
  std::atomic<int> cuts_{0};
  testing::LoopbackServer server_;
};

TEST_F(SessionTest, ServerDroppingTheConnectionInABatch) {
  Serve(1);
  {
    CuttingProxy proxy(server_->port(), /*every_time=*/true);
    UseHost(proxy.port());
    EXPECT_NE(Session(), 0);
    EXPECT_GT(proxy.cuts(), 1);
  }
  {
    CuttingProxy proxy(server_->port(), /*every_time=*/false);
    UseHost(proxy.port());
    EXPECT_EQ(Session(), 0);  // one cut, one retry on a new connection
    EXPECT_EQ(proxy.cuts(), 1);
  }
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
}

// The pipeline marks nodes in the session's order: when a block fails its content check,
// the blocks before it are marked and none after it, although later ones may already have
// been decoded or written; the next session completes the repository.
TEST_F(SessionTest, FailedBlockLeavesExactlyTheBlocksBeforeItMarked) {
  Serve(1);
  set_decode_threads(4);
  ContentChecks checks;
  checks.block = [](const PatchClient*, const char* path, uint32_t run_index, uint32_t, const uint8_t*,
                    size_t) {
    return std::string(path).find("intro") != std::string::npos && run_index == 3 ? 1 : 0;
  };
  set_content_checks(checks);
  EXPECT_EQ(Session(), kResultBlockFile);
  set_content_checks({});  // the next session completes the repository

  // Tree1 has one block file: its run of 7 blocks and the run's end entry.
  const std::string map = ReadAll("main.map");
  ASSERT_GE(map.size(), kMapBlocksOffset + 8 * kBlockEntrySize);
  std::string states;
  for (size_t i = 0; i < 7; ++i) {
    const uint8_t state =
        static_cast<uint8_t>(map[kMapBlocksOffset + i * kBlockEntrySize + block_entry::kState]);
    states += state == MY_STATE_DONE ? 'D' : (state & MY_STATE_MASK) == MY_STATE_BLOCKS ? 'B' : '?';
  }
  EXPECT_EQ(states, "DDDBBBB");

  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
}

TEST(DecodeThreadsTest, CoresCappedBySettingAndNeverNone) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  set_decode_threads(0);
  EXPECT_EQ(decode_threads(), cores);
  set_decode_threads(1);
  EXPECT_EQ(decode_threads(), 1u);
  set_decode_threads(100000);
  EXPECT_EQ(decode_threads(), cores);
}

// Stop requests: from the callback (the walks notice it) and while a receive waits on a
// silent server (the wait is interrupted).
TEST_F(SessionTest, StopRequestEndsSessionAndNextOneCompletes) {
  Serve(1);
  EXPECT_FALSE(request_session_stop());  // no session: nothing carries over to the next one
  SessionParams params;
  params.callback = [](void*, int code) {
    if (g_callbacks) g_callbacks->push_back(code);
    if (code == kCallbackDownloading) request_session_stop();
  };
  callbacks_.clear();
  EXPECT_EQ(patch_thread(&params), kResultStopped);
  EXPECT_EQ(callbacks_.back(), kResultStopped);
  EXPECT_FALSE(session_stop_requested());
  ASSERT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");

  // Greets, then never answers again.
  testing::LoopbackServer silent([](int fd) {
    uint8_t header[12];
    if (!testing::ReadFully(fd, header, sizeof header)) return;
    uint32_t version = kV2;
    testing::WriteFully(fd, &version, 4);
    while (testing::ReadFully(fd, header, sizeof header)) {
    }
  });
  UseHost(silent.port());
  std::atomic<int> result{-1};
  std::thread session([&] {
    SessionParams p;
    result = patch_thread(&p);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(result.load(), -1);  // waiting for the directory file
  auto start = std::chrono::steady_clock::now();
  request_session_stop();
  session.join();
  EXPECT_EQ(result.load(), kResultStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
}

// A stop made before the session opens its socket still reaches the wait on it: a server that
// takes the connection and never greets holds the session for no receive time-out.
TEST_F(SessionTest, StopBeforeTheConnectionStillEndsItsWait) {
  testing::LoopbackServer mute([](int fd) {
    uint8_t header[12];
    while (testing::ReadFully(fd, header, sizeof header)) {
    }
  });
  UseHost(mute.port());
  SessionParams params;
  params.callback = [](void*, int code) {
    if (code == kCallbackConnecting) {
      EXPECT_TRUE(request_session_stop());
    }
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(patch_thread(&params), kResultStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A stop at the start of an upgrade, of the scrambling and of a compaction: the session ends
// with 38, and the next one completes the repository.
TEST_F(SessionTest, StopInsideMaintenanceLeavesARepositoryTheNextSessionCompletes) {
  struct Case {
    const char* name;
    int stop_at;
    bool compaction;
  };
  const Case cases[] = {{"upgrade", kCallbackUpdatingHeader, false},
                        {"scrambling", kCallbackReorganising, false},
                        {"compaction", kCallbackReorganising, true}};
  static int stop_at = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(game_.path())) fs::remove_all(entry.path());
    create_patch_log();
    Serve(1);
    ASSERT_EQ(Session(), 0);
    if (c.compaction)
      fs::resize_file("main.mapdata", kCompactionThreshold);
    else
      Serve(2);
    stop_at = c.stop_at;
    SessionParams params;
    params.callback = [](void*, int code) {
      if (code == stop_at) request_session_stop();
    };
    EXPECT_EQ(patch_thread(&params), kResultStopped);
    EXPECT_FALSE(fs::exists(kMapBackupFile));
    EXPECT_FALSE(fs::exists(kMapDataReorgFile));
    EXPECT_FALSE(fs::exists(kMapDataEncFile));
    ASSERT_EQ(Session(), 0);
    EXPECT_EQ(VerifyInstall(game_.dir(), c.compaction ? Tree1() : Tree2()), "");
    if (c.compaction) {
      EXPECT_LT(fs::file_size("main.mapdata"), kCompactionThreshold);
    }
  }
}

}  // namespace
}  // namespace brimvale::patch
