// A published tree installed by the engine's own protocol and extraction code from the real
// server: the directory file fetched and checked, every required item fetched (batched, in
// groups, block by block) and stored where the game finds it, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "core/patch_log.h"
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

constexpr uint32_t kVersion = 0x06020009;  // the data file is scrambled

std::string Content(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < size) text += rng() % 4 ? "ember lantern " : std::string(1, static_cast<char>(rng()));
  text.resize(size);
  return text;
}

std::string Noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// The fetching walk of a session through its pipeline: every required item not yet stored,
// except below skip.
int DownloadWalk(pf::PatchClient* client, const std::string& skip = "") {
  pf::DownloadPipeline pipeline(client);
  pf::ActivePipeline active(&pipeline);
  pf::reset_batch();
  client->bytes_fetched = 0;
  pf::WalkContext walk;
  walk.client = client;
  walk.recursive = true;
  walk.callback = [&skip](pf::PatchClient* c, const char* path, uint32_t offset) -> int {
    if (!skip.empty() && std::string(path).rfind(skip, 0) == 0) return 0;
    return pf::download_item(c, path, offset);
  };
  int result = pf::walk_tree(&walk, nullptr);
  if (result == 0 && (pf::queue_item(client, pf::kNone) != 0 || pipeline.Finish() != 0)) result = pf::kResultLastBatch;
  return result;
}

// The item at a "/"-separated path, by the engine's walk.
uint32_t FindItem(pf::PatchClient* client, std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  uint32_t offset = pf::kNone;
  pf::WalkContext find;
  find.client = client;
  find.recursive = true;
  find.callback = [&](pf::PatchClient*, const char* name, uint32_t o) {
    if (path == name) offset = o;
    return 0;
  };
  EXPECT_EQ(pf::walk_tree(&find, nullptr), 0);
  return offset;
}

// The merge of a version change as the engine's upgrade does it: nodes matched by
// offset, changed ones copied with their states, new ones linked, deleted real files removed.
void Merge(pf::PatchClient* local, pf::PatchClient* server, bool big) {
  const uint32_t local_size = local->header.tree_size;
  auto link = [&](uint32_t o) {
    const uint8_t* n = pf::node_at(server, o);
    uint32_t parent = pf::Load32(n + pf::item_node::kParent);
    uint32_t at = parent == pf::kNone ? 0 : pf::Load32(pf::node_at(server, parent) + pf::dir_node::kFirstChild);
    if (at == o) {
      pf::Store32(pf::node_at(local, parent) + pf::dir_node::kFirstChild, o);
      ASSERT_EQ(pf::client_update_item(local, parent), 0);
      return;
    }
    while (pf::Load32(pf::node_at(server, at) + pf::item_node::kNext) != o) {
      at = pf::Load32(pf::node_at(server, at) + pf::item_node::kNext);
      ASSERT_NE(at, pf::kNone);
    }
    pf::Store32(pf::node_at(local, at) + pf::item_node::kNext, o);
    ASSERT_EQ(pf::client_update_item(local, at), 0);
  };
  auto copy = [&](uint32_t o) {
    std::memcpy(&local->tree[o], &server->tree[o], pf::node_length(server, o));
    ASSERT_EQ(pf::client_update_item(local, o), 0);
  };
  pf::WalkContext walk;
  walk.client = server;
  walk.recursive = true;
  std::vector<uint32_t> dirs;
  walk.callback = [&](pf::PatchClient*, const char* path, uint32_t o) {
    const uint8_t* n = pf::node_at(server, o);
    const uint8_t* old = &local->tree[o];
    bool blocks = (n[pf::item_node::kState] & pf::MY_STATE_MASK) == pf::MY_STATE_BLOCKS;
    if (o < local_size && pf::Load32(n + pf::item_node::kRevision) == pf::Load32(old + pf::item_node::kRevision) &&
        !(big && blocks)) {
      return 0;
    }
    copy(o);
    if (o >= local_size) link(o);
    if ((n[pf::item_node::kState] & pf::MY_STATE_MASK) == pf::MY_STATE_LIST_MEMBER) {
      uint32_t head = pf::Load32(n + pf::item_node::kLocation);
      while ((server->tree[head + pf::item_node::kState] & pf::MY_STATE_MASK) == pf::MY_STATE_LIST_MEMBER) {
        head = pf::Load32(&server->tree[head + pf::item_node::kLocation]);
      }
      copy(head);
    }
    if (n[pf::item_node::kFlags] & pf::MY_FLAG_DELETED) std::filesystem::remove(platform::NativePath(path));
    return 0;
  };
  // Directories first (the walk passes only items): new ones copied and linked, a changed
  // deleted mark copied.
  std::function<void(uint32_t)> dirs_of = [&](uint32_t o) {
    for (; o != pf::kNone; o = pf::Load32(&server->tree[o + pf::item_node::kNext])) {
      if (server->tree[o] != pf::kKindDirectory) continue;
      if (o >= local_size) {
        copy(o);
        link(o);
      } else if ((server->tree[o + pf::dir_node::kFlags] ^ local->tree[o + pf::dir_node::kFlags]) & pf::MY_FLAG_DELETED) {
        copy(o);
      }
      dirs_of(pf::Load32(&server->tree[o + pf::dir_node::kFirstChild]));
    }
  };
  dirs_of(0);
  ASSERT_EQ(pf::walk_tree(&walk, nullptr), 0);
}

class EngineInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "game");
    files_ = Sample();
    Publish("v1", "repo1", files_, kVersion);
  }
  void TearDown() override {
    pf::client_disconnect(&client_);
    pf::client_close(&client_);
    pf::set_host_table(pf::HostTable{});
    destroy_patch_log();
  }

  static std::map<std::string, std::string> Sample() {
    std::map<std::string, std::string> files;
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

  void Publish(const std::string& source, const std::string& out, const std::map<std::string, std::string>& files,
               uint32_t version, const std::string& previous = "") {
    for (const auto& [path, content] : files) dir_.Write(source + "/" + path, content);
    PublishOptions options;
    options.version = version;
    options.block_threshold = 250000;
    options.block_size = 32768;
    options.level = 1;
    PublishSummary summary;
    std::string error;
    bool ok = previous.empty() ? publish_build(dir_.file(source), dir_.file(out), options, &summary, &error)
                               : publish_update(dir_.file(previous), dir_.file(source), dir_.file(out), options,
                                                &summary, &error);
    ASSERT_TRUE(ok) << error;
  }

  void StartSession(const Server& server) {
    reset_patch_log_for_testing();
    create_patch_log();
    pf::set_network_enabled(true);
    pf::HostTable hosts;
    hosts.count = 1;
    hosts.entries[0] = {"127.0.0.1", server.port(), 0, 1};
    pf::set_host_table(hosts);
  }

  // Every item is where the game looks for it: a real file, or the data file (scrambled).
  void ExpectInstalled(const std::map<std::string, std::string>& files) {
    std::string data = dir_.Read("game/main.mapdata");
    for (const auto& [path, content] : files) {
      SCOPED_TRACE(path);
      uint32_t offset = FindItem(&client_, path);
      ASSERT_NE(offset, pf::kNone);
      const uint8_t* n = pf::node_at(&client_, offset);
      uint8_t state = n[pf::item_node::kState] & pf::MY_STATE_MASK;
      if (state == pf::MY_STATE_MAPDATA) {
        uint32_t at = pf::Load32(n + pf::item_node::kLocation), size = pf::Load32(n + pf::item_node::kSize);
        ASSERT_LE(uint64_t{at} + size, data.size());
        std::string stored = data.substr(at, size);
        pf::unscramble_bytes(reinterpret_cast<uint8_t*>(stored.data()), stored.size());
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
  // As a first session does: greet (the versions differ), fetch and check the directory file,
  // open the repository, then walk it and fetch what is required.
  uint32_t server_version = 0;
  ASSERT_EQ(pf::client_reconnect(&client_, true, &server_version), pf::kResultVersionMismatch);
  EXPECT_EQ(server_version, kVersion);
  pf::set_network_enabled(true);
  ASSERT_EQ(pf::fetch_main_dir(&client_, "main"), pf::kResultSuccess);
  ASSERT_EQ(pf::client_open_with_map(&client_), pf::kResultSuccess);
  ASSERT_EQ(DownloadWalk(&client_), 0);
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
  ASSERT_EQ(DownloadWalk(&client_, "data\\"), 0);
  ASSERT_EQ(DownloadWalk(&client_, "misc\\"), 0);
  ASSERT_TRUE(std::filesystem::exists("notes"));

  // The server switches to version 2; the engine merges its index into the installed one.
  std::filesystem::remove(dir_.file("current"));
  std::filesystem::create_directory_symlink(dir_.file("repo2"), dir_.file("current"));
  ::kill(server.pid(), SIGHUP);
  for (int i = 0; i < 100 && server_version != kVersion + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(pf::client_reconnect(&client_, true, &server_version), pf::kResultNoConnection);
  }
  ASSERT_EQ(server_version, kVersion + 1);
  pf::set_network_enabled(true);
  ASSERT_EQ(pf::fetch_main_dir(&client_, "server"), pf::kResultSuccess);
  pf::PatchClient server_index;
  ASSERT_EQ(pf::client_open(&server_index, "server"), 0);
  Merge(&client_, &server_index, false);
  pf::client_close(&server_index);
  pf::client_close(&client_);
  ASSERT_TRUE(platform::RenameFile("server.dir", "main.dir"));
  ASSERT_EQ(pf::client_open_with_map(&client_), pf::kResultSuccess);
  EXPECT_EQ(client_.header.version, kVersion + 1);
  uint32_t version = 0;
  ASSERT_EQ(pf::client_reconnect(&client_, true, &version), pf::kResultSuccess);
  ASSERT_EQ(DownloadWalk(&client_), 0);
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
  uint32_t server_version = 0;
  ASSERT_EQ(pf::client_reconnect(&client_, true, &server_version), pf::kResultVersionMismatch);
  pf::set_network_enabled(true);
  ASSERT_EQ(pf::fetch_main_dir(&client_, "main"), pf::kResultSuccess);
  ASSERT_EQ(pf::client_open_with_map(&client_), pf::kResultSuccess);
  ASSERT_EQ(DownloadWalk(&client_), 0);

  std::filesystem::remove(dir_.file("current"));
  std::filesystem::create_directory_symlink(dir_.file("repo2"), dir_.file("current"));
  ::kill(server.pid(), SIGHUP);
  for (int i = 0; i < 100 && server_version != 0x06030001u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(pf::client_reconnect(&client_, true, &server_version), pf::kResultNoConnection);
  }
  ASSERT_EQ(server_version, 0x06030001u);
  pf::set_network_enabled(true);
  ASSERT_EQ(pf::fetch_main_dir(&client_, "server"), pf::kResultSuccess);
  pf::PatchClient server_index;
  ASSERT_EQ(pf::client_open(&server_index, "server"), 0);
  Merge(&client_, &server_index, true);
  // A big change takes the server's block and level tables into the map file.
  std::string map(client_.tree.begin(), client_.tree.end());
  map.append(server_index.blocks.begin(), server_index.blocks.end());
  map.append(server_index.levels.begin(), server_index.levels.end());
  pf::client_close(&server_index);
  pf::client_close(&client_);
  dir_.Write("game/main.map", map);
  ASSERT_TRUE(platform::RenameFile("server.dir", "main.dir"));
  ASSERT_EQ(pf::client_open_with_map(&client_), pf::kResultSuccess);
  uint32_t version = 0;
  ASSERT_EQ(pf::client_reconnect(&client_, true, &version), pf::kResultSuccess);
  std::string before = dir_.Read("requests.log");
  ASSERT_EQ(DownloadWalk(&client_), 0);
  ExpectInstalled(files2);
  std::string after = dir_.Read("requests.log").substr(before.size());
  size_t block_reads = 0;
  for (size_t at = after.find("cmd=6 "); at != std::string::npos; at = after.find("cmd=6 ", at + 1)) ++block_reads;
  EXPECT_EQ(block_reads, 2u) << after;
}

}  // namespace
}  // namespace brimvale::tools
