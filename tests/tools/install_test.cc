// A published tree installed by the engine's own protocol and extraction code from the real
// server: the directory file fetched and checked, every required item fetched (batched, in
// groups, block by block) and stored where the game finds it, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "core/patch_log.h"
#include "patch/extract.h"
#include "patch/hosts.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "support/temp_dir.h"
#include "tests/tools/server_process.h"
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

TEST(EngineInstall, InstallsEveryPublishedItemFromTheServer) {
  TempDir dir;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i) files["data/t" + std::to_string(i) + ".xml"] = Content(200 + i * 311, i);
  for (int i = 0; i < 5; ++i) files["data/p" + std::to_string(i) + ".tex"] = Content(2000 + i, 70 + i);
  files["data/empty.lua"] = "";
  files["data/deep/er/big.lua"] = Content(300000, 80);  // alone, above the batch limit
  files["bin/Brimvale.exe"] = Content(40000, 81);
  files["GameClient.config"] = "<client/>";
  files["notes"] = Content(900, 82);
  files["world/huge.assets"] = Content(200000, 83);
  for (const auto& [path, content] : files) dir.Write("src/" + path, content);

  PublishOptions options;
  options.version = kVersion;
  options.block_threshold = 100000;
  options.block_size = 32768;
  options.level = 1;
  PublishSummary summary;
  std::string error;
  ASSERT_TRUE(publish_build(dir.file("src"), dir.file("repo"), options, &summary, &error)) << error;
  Server server({"--repo", dir.file("repo"), "--log", dir.file("requests.log")});
  ASSERT_NE(server.port(), 0);

  std::filesystem::create_directories(dir.path() / "game");
  ScopedChdir in_game(dir.path() / "game");
  reset_patch_log_for_testing();
  create_patch_log();
  pf::set_network_enabled(true);
  pf::HostTable hosts;
  hosts.count = 1;
  hosts.entries[0] = {"127.0.0.1", server.port(), 0, 1};
  pf::set_host_table(hosts);

  // As a first session does: greet (the versions differ), fetch and check the directory file,
  // open the repository, then walk it and fetch what is required.
  pf::PatchClient client;
  uint32_t server_version = 0;
  ASSERT_EQ(pf::client_reconnect(&client, true, &server_version), 37);
  EXPECT_EQ(server_version, kVersion);
  pf::set_network_enabled(true);
  ASSERT_EQ(pf::fetch_main_dir(&client, "main"), 0);
  ASSERT_EQ(pf::client_open_with_map(&client), 0);
  pf::reset_batch();
  pf::WalkContext walk;
  walk.client = &client;
  walk.recursive = true;
  walk.callback = [](pf::PatchClient* c, const char* path, uint32_t offset) {
    const uint8_t* n = pf::node_at(c, offset);
    uint8_t state = n[pf::item_node::kState] & pf::MY_STATE_MASK;
    bool wanted = n[pf::item_node::kState] & (pf::MY_FLAG_REQUIRED | pf::MY_FLAG_EXTRACT);
    if (n[pf::item_node::kFlags] & pf::MY_FLAG_DELETED) return 0;
    if (wanted && state != pf::MY_STATE_LIST_MEMBER && pf::queue_item(c, offset) != 0) return 11;
    if (state == pf::MY_STATE_BLOCKS && pf::extract_block_file(c, path, offset) != 0) return 12;
    return 0;
  };
  ASSERT_EQ(pf::walk_tree(&walk, nullptr), 0);
  ASSERT_EQ(pf::queue_item(&client, pf::kNone), 0);

  // Every item is where the game looks for it: a real file, or the data file (scrambled).
  std::string data = dir.Read("game/main.mapdata");
  int in_data_file = 0;
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    std::string engine_path = path;
    std::replace(engine_path.begin(), engine_path.end(), '/', '\\');
    uint32_t offset = pf::kNone;
    pf::WalkContext find;
    find.client = &client;
    find.recursive = true;
    find.callback = [&](pf::PatchClient*, const char* name, uint32_t o) {
      if (engine_path == name) offset = o;
      return 0;
    };
    pf::walk_tree(&find, nullptr);
    ASSERT_NE(offset, pf::kNone);
    const uint8_t* n = pf::node_at(&client, offset);
    uint8_t state = n[pf::item_node::kState] & pf::MY_STATE_MASK;
    if (state == pf::MY_STATE_MAPDATA) {
      ++in_data_file;
      uint32_t at = pf::Load32(n + pf::item_node::kLocation), size = pf::Load32(n + pf::item_node::kSize);
      ASSERT_LE(uint64_t{at} + size, data.size());
      std::string stored = data.substr(at, size);
      pf::unscramble_bytes(reinterpret_cast<uint8_t*>(stored.data()), stored.size());
      EXPECT_TRUE(stored == content);
    } else {
      EXPECT_TRUE(state == pf::MY_STATE_DONE || state == pf::MY_STATE_BLOCKS) << int(state);
      EXPECT_TRUE(dir.Read("game/" + path) == content);
    }
  }
  EXPECT_GE(in_data_file, 60);
  pf::client_disconnect(&client);
  pf::client_close(&client);
  pf::set_host_table(pf::HostTable{});
  destroy_patch_log();

  // Small items travelled in batches: far fewer range requests than items.
  std::string log = dir.Read("requests.log");
  size_t batches = 0;
  for (size_t at = log.find("cmd=3 "); at != std::string::npos; at = log.find("cmd=3 ", at + 1)) ++batches;
  EXPECT_GE(batches, 1u);
  EXPECT_LT(batches, 10u);
}

}  // namespace
}  // namespace brimvale::tools
