// A published tree installed by the engine's sessions from the real server: the directory
// file fetched and checked, every required item fetched (batched, in groups, block by block)
// and stored where the game finds it, byte for byte, and upgraded by the engine's merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <chrono>
#include <random>
#include <thread>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/extract.h"
#include "patch/hosts.h"
#include "patch/pipeline.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "support/patchd_process.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools {
namespace {

namespace pf = brimvale::patch;
using testing::ScopedChdir;
using testing::Server;
using testing::TempDir;

// The merge test publishes its second version as kVersion + 1, which is 0x0602000A; the big change
// test goes to 0x06030001 instead.
constexpr uint32_t kVersion = 0x06020009;  // the data file is scrambled

// Each turn appends the 14-byte phrase about three times in four, otherwise one random byte, and
// resize cuts the overshoot. The text therefore compresses well, and the same size and seed give
// the same bytes on every run. A size of 0 gives an empty string.
std::string Content(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) text += rng() % 4 ? "ember lantern " : std::string(1, static_cast<char>(rng()));
  text.resize(size);
  return text;
}

// Every byte is random, so compression gains next to nothing and a 200000-byte item stays about
// that large when published.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// An install cut short: the session's download_item through a pipeline, as the session runs
// it, for every required item not yet stored except below skip (a session itself always
// fetches everything).
int PartialDownloadWalk(pf::PatchClient* client, const std::string& skip) {
  pf::DownloadPipeline pipeline(client);
  pf::ActivePipeline active(&pipeline);
  pf::reset_batch();
  client->bytes_fetched = 0;
  pf::WalkContext walk;
  walk.client = client;
  walk.recursive = true;
  walk.callback = [&skip](pf::PatchClient* c, const char* path, uint32_t offset) -> int {
    if (std::string(path).rfind(skip, 0) == 0) return 0;
    return pf::download_item(c, path, offset);
  };
  int result = pf::walk_tree(&walk, nullptr);
  if (result == 0 && (pf::queue_item(client, pf::kNone) != 0 || pipeline.Finish() != 0))
    result = pf::kResultLastBatch;
  return result;
}

// The item at a "/"-separated path, by the engine's walk.
uint32_t FindItem(pf::PatchClient* client, std::string path) {
  // The tests name files as "data/t7.xml" while the walk reports "data\t7.xml", so the separators
  // are changed before comparing.
  std::replace(path.begin(), path.end(), '/', '\\');
  uint32_t offset = pf::kNone;
  pf::WalkContext find;
  find.client = client;
  find.recursive = true;
  // The callback returns 0 even on a match, so the walk runs to its end and its result can be
  // checked. A path that is not found leaves kNone.
  find.callback = [&](pf::PatchClient*, const char* name, uint32_t o) {
    if (path == name) offset = o;
    return 0;
  };
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns an offset.
  EXPECT_EQ(pf::walk_tree(&find, nullptr), 0);
  return offset;
}

class EngineInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "game");
    files_ = Sample();
    Publish("v1", "repo1", files_, kVersion);
  }
  // The host table and the patch log are global to the process, so they are reset for the next
  // test. By now the Server and ScopedChdir objects of the test body are already destroyed.
  void TearDown() override {
    pf::client_disconnect(&client_);
    pf::client_close(&client_);
    pf::set_host_table(pf::HostTable{});
    destroy_patch_log();
  }

  static std::map<std::string, std::string> Sample() {
    std::map<std::string, std::string> files;
    // Sizes run from 200 bytes to 200 + 59 * 311 = 18549, small enough to be grouped and batched.
    for (int i = 0; i < 60; ++i) files["data/t" + std::to_string(i) + ".xml"] = Content(200 + i * 311, i);
    for (int i = 0; i < 5; ++i) files["data/p" + std::to_string(i) + ".tex"] = Content(2000 + i, 70 + i);
    for (int i = 0; i < 5; ++i) files["misc/m" + std::to_string(i) + ".ini"] = Content(700 + i, 90 + i);
    files["data/empty.lua"] = "";
    files["data/deep/er/big.lua"] = Noise(200000, 80);  // alone, above the batch limit
    files["bin/Brimvale.exe"] = Content(40000, 81);
    files["GameClient.config"] = "<client/>";
    files["notes"] = Content(900, 82);
    files["world/huge.assets"] = Content(300000, 83);
    return files;
  }

  void Publish(const std::string& source, const std::string& out,
               const std::map<std::string, std::string>& files, uint32_t version,
               const std::string& previous = "") {
    for (const auto& [path, content] : files) dir_.Write(source + "/" + path, content);
    PublishOptions options;
    options.version = version;
    options.block_threshold = 250000;
    options.block_size = 32768;
    options.level = 1;
    PublishSummary summary;
    std::string error;
    bool ok = previous.empty() ? publish_build(dir_.file(source), dir_.file(out), options, &summary, &error)
                               : publish_update(dir_.file(previous), dir_.file(source), dir_.file(out),
                                                options, &summary, &error);
    ASSERT_TRUE(ok) << error;
  }

  void StartSession(const Server& server) {
    reset_patch_log_for_testing();
    create_patch_log();
    pf::reset_engine_state();
    pf::set_network_enabled(true);
    pf::HostTable hosts;
    hosts.count = 1;
    hosts.entries[0] = {"127.0.0.1", server.port(), 0, 1};
    pf::set_host_table(hosts);
  }

  // A whole session of the engine, as the launcher starts it.
  static int Session() {
    create_patch_log();  // starts over with no recorded code
    pf::SessionParams params;
    return pf::patch_thread(&params);
  }

  // Switches the server to the version published in repo (current is the link it serves)
  // and waits until a new connection greets with it.
  void Switch(const Server& server, const std::string& repo, uint32_t version) {
    std::filesystem::remove(dir_.file("current"));
    std::filesystem::create_directory_symlink(dir_.file(repo), dir_.file("current"));
    ::kill(server.pid(), SIGHUP);
    pf::PatchClient probe;
    uint32_t server_version = 0;
    for (int i = 0; i < 100 && server_version != version; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_NE(pf::client_reconnect(&probe, true, &server_version), pf::kResultNoConnection);
    }
    pf::client_disconnect(&probe);
    ASSERT_EQ(server_version, version);
  }

  // Every item is where the game looks for it: a real file, or the data file (scrambled).
  void ExpectInstalled(const std::map<std::string, std::string>& files) {
    // Read once for all items, so the downloads must be finished before this is called.
    std::string data = dir_.Read("game/main.mapdata");
    for (const auto& [path, content] : files) {
      SCOPED_TRACE(path);
      uint32_t offset = FindItem(&client_, path);
      ASSERT_NE(offset, pf::kNone);
      const uint8_t* n = pf::node_at(&client_, offset);
      uint8_t state = n[pf::item_node::kState] & pf::MY_STATE_MASK;
      if (state == pf::MY_STATE_MAPDATA) {
        uint32_t at = pf::Load32(n + pf::item_node::kLocation), size = pf::Load32(n + pf::item_node::kSize);
        // Widened to 64 bits, so a location near the top of the 32-bit range cannot wrap round and
        // pass the check.
        ASSERT_LE(uint64_t{at} + size, data.size());
        std::string stored = data.substr(at, size);
        pf::unscramble_bytes(reinterpret_cast<uint8_t*>(stored.data()), stored.size());
        // Comparing inside EXPECT_TRUE keeps a failure short: the trace names the path and the
        // contents are not printed.
        EXPECT_TRUE(stored == content);
      } else {
        EXPECT_TRUE(state == pf::MY_STATE_DONE || state == pf::MY_STATE_BLOCKS) << int(state);
        EXPECT_TRUE(dir_.Read("game/" + path) == content);
      }
    }
  }

  TempDir dir_;
  std::map<std::string, std::string> files_;
  pf::PatchClient client_;
};

TEST_F(EngineInstall, InstallsEveryPublishedItemFromTheServer) {
  Server server({"--repo", dir_.file("repo1"), "--log", dir_.file("requests.log")});
  ASSERT_NE(server.port(), 0);
  ScopedChdir in_game(dir_.path() / "game");
  StartSession(server);
  // A first session: greet (the versions differ), fetch and check the directory file, open
  // the repository, then walk it and fetch what is required.
  ASSERT_EQ(Session(), pf::kResultSuccess);
  ASSERT_EQ(pf::client_open_with_map(&client_), pf::kResultSuccess);
  EXPECT_EQ(client_.header.version, kVersion);
  ExpectInstalled(files_);

  // Small items travelled in batches: far fewer range requests than items.
  std::string log = dir_.Read("requests.log");
  size_t batches = 0;
  for (size_t at = log.find("cmd=3 "); at != std::string::npos; at = log.find("cmd=3 ", at + 1)) ++batches;
  EXPECT_GE(batches, 1u);
  EXPECT_LT(batches, 10u);
}

TEST_F(EngineInstall, AnInterruptedInstallUpgradedByMergeEndsWithTheNewVersion) {
  // Version 2: a changed group member, a changed item on its own, new items and directories,
  // a removed real file.
  auto files2 = files_;
  files2["data/t7.xml"] = Content(1234, 700);
  files2["data/deep/er/big.lua"] = Noise(200001, 701);
  files2["data/t99.xml"] = Content(333, 702);
  files2["added/dir/new.txt"] = Content(444, 703);
  files2.erase("notes");
  Publish("v2", "repo2", files2, kVersion + 1, "repo1");
  std::filesystem::create_directory_symlink(dir_.file("repo1"), dir_.file("current"));
  Server server({"--repo", dir_.file("current")});
  ASSERT_NE(server.port(), 0);
  ScopedChdir in_game(dir_.path() / "game");
  StartSession(server);

  // Version 1, installed but for data\ and misc\: their groups stay pending.
  uint32_t server_version = 0;
  ASSERT_EQ(pf::client_reconnect(&client_, true, &server_version), pf::kResultVersionMismatch);
  pf::set_network_enabled(true);
  ASSERT_EQ(pf::fetch_main_dir(&client_, "main"), pf::kResultSuccess);
  ASSERT_EQ(pf::client_open_with_map(&client_), pf::kResultSuccess);
  ASSERT_EQ(PartialDownloadWalk(&client_, "data\\"), 0);
  ASSERT_EQ(PartialDownloadWalk(&client_, "misc\\"), 0);
  ASSERT_TRUE(std::filesystem::exists("notes"));
  pf::client_disconnect(&client_);
  pf::client_close(&client_);

  // The server switches to version 2; the next session merges its index into the installed
  // one and fetches what is left.
  Switch(server, "repo2", kVersion + 1);
  ASSERT_EQ(Session(), pf::kResultSuccess);
  ASSERT_EQ(pf::client_open_with_map(&client_), pf::kResultSuccess);
  EXPECT_EQ(client_.header.version, kVersion + 1);
  ExpectInstalled(files2);
  EXPECT_FALSE(std::filesystem::exists("notes"));
}

TEST_F(EngineInstall, ABigChangeFetchesOnlyTheChangedBlocks) {
  auto files2 = files_;
  std::string& huge = files2["world/huge.assets"];
  huge[40000] ^= 1;   // block 1 of 32 KiB blocks
  huge[299999] ^= 1;  // the last, short block
  Publish("v2", "repo2", files2, 0x06030001, "repo1");
  std::filesystem::create_directory_symlink(dir_.file("repo1"), dir_.file("current"));
  Server server({"--repo", dir_.file("current"), "--log", dir_.file("requests.log")});
  ASSERT_NE(server.port(), 0);
  ScopedChdir in_game(dir_.path() / "game");
  StartSession(server);
  ASSERT_EQ(Session(), pf::kResultSuccess);

  // Version 2 is a big change: the next session takes the server's block table with the
  // merge and fetches only the blocks that differ.
  Switch(server, "repo2", 0x06030001);
  std::string before = dir_.Read("requests.log");
  ASSERT_EQ(Session(), pf::kResultSuccess);
  ASSERT_EQ(pf::client_open_with_map(&client_), pf::kResultSuccess);
  ExpectInstalled(files2);
  std::string after = dir_.Read("requests.log").substr(before.size());
  size_t block_reads = 0;
  for (size_t at = after.find("cmd=6 "); at != std::string::npos; at = after.find("cmd=6 ", at + 1))
    ++block_reads;
  EXPECT_EQ(block_reads, 2u) << after;
}

}  // namespace
}  // namespace brimvale::tools
