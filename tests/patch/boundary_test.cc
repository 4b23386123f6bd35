// The game directory as a boundary: links that already stand in it (where the tree has a
// folder, a real file, a block file, the repository's files, the progress and speed-test
// files) never carry an install's or an upgrade's writes and deletes outside it, through the
// kernel's resolver and through the component walk; names the publisher refuses are refused
// by the engine too. Real publisher and patch server; every session is followed by a check of
// every item's bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/disk_space.h"
#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/hosts.h"
#include "patch/maintenance.h"
#include "patch/progress.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "patch/speed_test.h"
#include "patch/loopback_server.h"
#include "patch/names.h"
#include "patch/refused_names_repo.h"
#include "patch/repo_builder.h"
#include "patch/session_support.h"
#include "platform/beneath.h"
#include "platform/time.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

namespace fs = std::filesystem;
using testing::Content;
using testing::Patchd;
using testing::TempDir;
using testing::Tree;
using testing::VerifyInstall;

constexpr uint32_t kV1 = 0x06020005;  // pub1
constexpr uint32_t kV2 = 0x06020006;  // pub2

Tree Tree1() {
  Tree t;
  for (int i = 0; i < 12; ++i) t["data/f" + std::to_string(i) + ".txt"] = Content(3000 + 97 * i, i);
  t["data/old.lua"] = Content(2000, 40);
  t["data/lib.so"] = Content(5000, 41);          // a real file below the folder
  t["video/intro.video"] = Content(300000, 42);  // a block file
  t["Brimvale.exe"] = "MZ" + Content(4000, 43);
  t["GameClient.config"] = "<config>1</config>";
  return t;
}

Tree Tree2() {
  Tree t = Tree1();
  t["data/f3.txt"] = "changed";
  t["data/lib.so"] = Content(6000, 50);
  t["data/new.lua"] = Content(1000, 51);
  t.erase("data/old.lua");
  return t;
}

// Made once for the whole run; removed when the test program ends.
std::unique_ptr<testing::PublishedVersions> g_published;

// Everything below a folder: relative path -> mode, size and a hash of the content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode))
      what += ":" + std::to_string(std::hash<std::string>{}(testing::ReadAll(e.path().string())));
    out[e.path().lexically_relative(root).string()] = what;
  }
  return out;
}

std::vector<std::string> LinksBelow(const fs::path& root) {
  std::vector<std::string> links;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_symlink()) links.push_back(e.path().lexically_relative(root).string());
  return links;
}

// Param: true resolves through openat2, false through the component walk.
class BoundaryTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (!g_published)
      g_published =
          std::make_unique<testing::PublishedVersions>(std::vector<testing::Tree>{Tree1(), Tree2()});
  }

  void SetUp() override {
    ASSERT_TRUE(g_published->ok());
    if (GetParam() && !platform::KernelResolverAvailable()) GTEST_SKIP() << "no openat2 here";
    platform::BeneathOptions options;
    options.use_kernel_resolver = GetParam();
    platform::SetBeneathOptions(options);
    reset_patch_log_for_testing();
    reset_engine_state();
    // Everything a session could reach outside the game directory.
    outside_.Write("data/f1.txt", "outside f1");
    outside_.Write("data/old.lua", "outside old");
    outside_.Write("data/lib.so", "outside lib");
    for (const char* name :
         {"exe", "video", "config", "dir", "map", "mapdata", "progress", "speed", "log", "server.dir"})
      outside_.Write(name, std::string("outside ") + name);
    before_ = Snapshot(outside_.path());
  }
  void TearDown() override {
    platform::SetBeneathOptions({});
    destroy_patch_log();
    reset_engine_state();
  }

  void Serve(int version_index) { ASSERT_TRUE(served_.Serve(version_index)); }

  int Session() {
    create_patch_log();
    SessionParams params;
    int rc = patch_thread(&params);
    destroy_patch_log();
    return rc;
  }

  void Link(const std::string& name, const std::string& outside_name) const {
    fs::create_directories(fs::path(game_.file(name)).parent_path());
    fs::create_symlink(outside_.file(outside_name), game_.file(name));
  }
  std::string PatchLog() const { return game_.Read("launcher.log"); }

  TempDir game_;
  TempDir outside_;
  testing::ScopedChdir chdir_{game_.path()};
  testing::ServedVersions served_{g_published.get()};
  std::map<std::string, std::string> before_;
};

TEST_P(BoundaryTest, InstallOverPlacedLinksWritesOnlyInsideTheGameDirectory) {
  Serve(1);
  Link("data", "data");
  Link("Brimvale.exe", "exe");
  Link("video/intro.video", "video");
  Link("GameClient.config", "config");
  Link("main.dir", "dir");
  Link("main.map", "map");
  Link("main.mapdata", "mapdata");
  Link(kProgressFileName, "progress");
  Link("testspeedresult.txt", "speed");
  Link("launcher.log", "log");

  ASSERT_EQ(Session(), 0) << PatchLog();
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
  // The files the engine keeps beside the game.
  set_phase(kPhaseFinished);
  create_patch_log();
  write_download_progess_file();
  reset_candidates();
  add_candidate("127.0.0.1", served_.port());
  ASSERT_EQ(start_speed_test(), 0);
  for (int i = 0; i < 200 && speed_test_percent() < 100; ++i) platform::SleepMilliseconds(10);
  finish_speed_test();
  destroy_patch_log();

  EXPECT_EQ(Snapshot(outside_.path()), before_);
  EXPECT_EQ(LinksBelow(game_.path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(game_.file("data"))));
  EXPECT_NE(testing::ReadAll(game_.file(kProgressFileName)).find("0x06020005,"), std::string::npos);
  EXPECT_NE(testing::ReadAll(game_.file("testspeedresult.txt")).find("127.0.0.1"), std::string::npos);
  const std::string log = PatchLog();
  for (const char* name : {"data", "Brimvale.exe", "video/intro.video", "GameClient.config", "main.dir",
                           "main.map", "main.mapdata"})
    EXPECT_NE(log.find(std::string("replace link:") + name + "\n"), std::string::npos) << name << "\n" << log;
}

TEST_P(BoundaryTest, UpgradeThroughALinkedFolderNeitherDeletesNorWritesThere) {
  Serve(1);
  ASSERT_EQ(Session(), 0);
  // The installed folder is swapped for a link to a copy elsewhere (the copy holds data/old.lua,
  // which the upgrade deletes, and data/lib.so, which it rewrites).
  fs::remove_all(outside_.file("data"));
  fs::rename(game_.file("data"), outside_.file("data"));
  Link("data", "data");
  before_ = Snapshot(outside_.path());
  Serve(2);
  ASSERT_EQ(Session(), 0) << PatchLog();
  EXPECT_EQ(Snapshot(outside_.path()), before_);
  EXPECT_FALSE(fs::is_symlink(game_.file("data")));
  EXPECT_EQ(testing::ReadAll(game_.file("data/lib.so")), Tree2()["data/lib.so"]);
  EXPECT_FALSE(fs::exists(game_.file("data/old.lua")));
  EXPECT_NE(PatchLog().find("replace link:data\n"), std::string::npos);
  // What was installed through the link and did not change is fetched into the real folder.
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");

  // The same without a version change: the next session brings the folder's files back.
  fs::remove_all(outside_.file("data"));
  fs::rename(game_.file("data"), outside_.file("data"));
  Link("data", "data");
  before_ = Snapshot(outside_.path());
  ASSERT_EQ(Session(), 0) << PatchLog();
  EXPECT_EQ(Snapshot(outside_.path()), before_);
  EXPECT_FALSE(fs::is_symlink(game_.file("data")));
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
}

TEST_P(BoundaryTest, PlayersFolderLinkIsFollowedWhenSetFileLinksNever) {
  platform::BeneathOptions options = platform::GetBeneathOptions();
  options.follow_directory_links = true;
  platform::SetBeneathOptions(options);
  fs::remove_all(outside_.file("data"));
  fs::create_directories(outside_.file("data"));
  Link("data", "data");  // the player keeps the data folder on another disk
  Link("Brimvale.exe", "exe");
  Serve(1);
  ASSERT_EQ(Session(), 0) << PatchLog();
  EXPECT_EQ(testing::ReadAll(outside_.file("data/lib.so")), Tree1()["data/lib.so"]);
  Serve(2);
  ASSERT_EQ(Session(), 0) << PatchLog();
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
  EXPECT_TRUE(fs::is_symlink(game_.file("data")));
  EXPECT_EQ(testing::ReadAll(outside_.file("data/lib.so")), Tree2()["data/lib.so"]);
  EXPECT_FALSE(fs::is_symlink(game_.file("Brimvale.exe")));
  EXPECT_EQ(testing::ReadAll(outside_.file("exe")), "outside exe");
}

std::vector<std::string>* g_refused = nullptr;
void RecordRefused(const std::string& path) {
  if (g_refused) g_refused->push_back(path);
}

// Names the publisher refuses are refused by the engine too: the item (or the folder with all
// below it) is skipped with a log line, the rest is installed.
TEST(RefusedNamesTest, ItemsThePublisherWouldRefuseAreSkipped) {
  reset_engine_state();
  reset_patch_log_for_testing();
  TempDir game;
  testing::ScopedChdir in(game.path());
  testing::RefusedNamesRepo repo;
  testing::UseOneHost(repo.server.port());
  std::vector<std::string> refused;
  g_refused = &refused;
  set_refused_name_callback(RecordRefused);
  create_patch_log();
  SessionParams params;
  EXPECT_EQ(patch_thread(&params), kResultSuccess);
  destroy_patch_log();
  set_refused_name_callback(nullptr);
  g_refused = nullptr;

  EXPECT_EQ(game.Read("ok"), "fine");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(game.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"launcher.log", "main.dir", "main.map", "main.mapdata", "ok"}));
  // The two walks (counting and fetching) meet each refused item once.
  std::vector<std::string> expected;
  for (int walk = 0; walk < 2; ++walk)
    for (const std::string& name : testing::RefusedNamesRepo::Refused()) expected.push_back(name);
  EXPECT_EQ(refused, expected);
  const std::string log = game.Read("launcher.log");
  for (const std::string& name : testing::RefusedNamesRepo::Refused())
    EXPECT_NE(log.find(", name:" + name + ", "), std::string::npos) << name << "\n" << log;
  reset_engine_state();
}

TEST(RefusedNamesTest, PrintableNames) {
  EXPECT_EQ(printable_name("plain name.txt"), "plain name.txt");
  EXPECT_EQ(printable_name("\xe4\xb8\xad\xe6\x96\x87"), "\xe4\xb8\xad\xe6\x96\x87");  // UTF-8 stays
  EXPECT_EQ(printable_name("a\x01"
                           "b\nc\x7f"),
            "a\\x01b\\x0Ac\\x7F");
  EXPECT_EQ(printable_name("\xff\xe4\xb8"), "\\xFF\\xE4\\xB8");  // cut or stray bytes
  EXPECT_EQ(printable_name("a\\b"), "a\\\\b");
  for (const char* name : {"\x01", "a\nb", "\x7f", "\xff", "\xe4\xb8", "\xc0\x80"})
    EXPECT_TRUE(has_refused_bytes(name)) << name;
  for (const char* name : {"a", "\xe4\xb8\xad", "~!@#$%^&()"}) EXPECT_FALSE(has_refused_bytes(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BoundaryTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Kernel" : "Walk";
                         });

}  // namespace
}  // namespace brimvale::patch
