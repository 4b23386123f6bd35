// The protocol client and a whole session against the real patch server, serving a repository
// made by the publisher: single and batched ranges, block ranges, a fresh install of every
// kind of item, and the server's refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/extract.h"
#include "patch/hosts.h"
#include "patch/engine_state.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "support/patchd_process.h"
#include "support/temp_dir.h"
#include "tools/publish/publisher.h"

extern char** environ;

namespace brimvale::patch {
namespace {

using namespace item_node;
using testing::ScopedChdir;
using testing::TempDir;

// brimvale-patchd serving a folder on a port of its choosing; stopped at the end.
class PatchServer {
 public:
  explicit PatchServer(const std::string& repo) : process_({"--repo", repo}) {}
  uint16_t port() const { return process_.port(); }

 private:
  testing::Server process_;
};

// Two bytes of three come from a 19-character text and the third from a generator stepped on each
// byte, so content is partly repetitive yet differs by seed. Unsigned arithmetic wraps by
// definition, so the bytes are the same on each run.
std::string Content(size_t size, int seed) {
  std::string s(size, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i % 3 == 0) ? static_cast<char>(x >> 24) : "brimvale zone mesh "[i % 19];
  }
  return s;
}

std::string ReadFile(const std::string& path) {
  TempDir none;
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string s;
  // A missing file reads as empty, so callers must check size or existence where the difference
  // matters.
  if (!f) return s;
  char buffer[65536];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, f)) s.append(buffer, n);
  std::fclose(f);
  return s;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Source tree: groups of small files, raw kinds, real files, code 37, empty files,
    // nested directories and one block file.
    files_["data\\hero.tex"] = Content(20000, 1);
    files_["data\\hero.txt"] = Content(3000, 2);
    files_["data\\empty.txt"] = "";
    files_["data\\deep\\er\\notes.lua"] = Content(900, 3);
    files_["data\\deep\\er\\big.txt"] = Content(200000, 4);
    for (int i = 0; i < 40; ++i)
      files_["ui\\icon" + std::to_string(i) + ".png"] = Content(100 + i * 37, 10 + i);
    files_["readme"] = "plain name, code 37";
    files_["Brimvale.exe"] = "MZ" + Content(5000, 5);
    files_["GameClient.config"] = "<config/>";
    files_["video\\intro.video"] = Content(300000, 6);
    for (const auto& [path, content] : files_) {
      std::string native = path;
      for (char& c : native) c = c == '\\' ? '/' : c;
      source_.Write("src/" + native, content);
    }
    tools::PublishOptions options;
    options.version = 0x06020007;
    options.block_threshold = 100000 * 2;  // the video file goes block by block
    options.block_size = 65536;
    options.jobs = 2;
    tools::PublishSummary summary;
    std::string error;
    ASSERT_TRUE(tools::publish_build(source_.file("src"), source_.file("out"), options, &summary, &error))
        << error;
    ASSERT_GT(summary.groups, 0u);
    ASSERT_GT(summary.block_files, 0u);
    server_ = std::make_unique<PatchServer>(source_.file("out"));
    ASSERT_NE(server_->port(), 0);

    reset_patch_log_for_testing();
    create_patch_log();
    reset_engine_state();
    set_network_enabled(true);
    HostTable hosts;
    hosts.count = 1;
    hosts.entries[0] = {"127.0.0.1", server_->port(), 0, 1};
    set_host_table(hosts);
  }
  void TearDown() override {
    client_disconnect(&client_);
    client_close(&client_);
    set_host_table(HostTable{});
    destroy_patch_log();
  }

  std::map<std::string, std::string> files_;
  TempDir source_;
  TempDir game_;
  // Tests open game files by relative path. chdir_ is declared after game_, so the folder exists
  // when it is entered and is left before it is removed.
  ScopedChdir chdir_{game_.path()};
  std::unique_ptr<PatchServer> server_;
  PatchClient client_;
};

TEST_F(InstallTest, FreshInstallStoresEveryItemAsPublished) {
  // A whole session, from nothing installed: greeting, directory file, counting and fetching.
  SessionParams params;
  ASSERT_EQ(patch_thread(&params), kResultSuccess);
  EXPECT_EQ(final_code(0), 0u);
  EXPECT_GT(installed_client().bytes_to_fetch.load(), 0u);
  ASSERT_EQ(client_open_with_map(&client_), kResultSuccess);
  EXPECT_EQ(client_.header.version, 0x06020007u);

  // Every source file is in the repository with its bytes.
  std::string mapdata = ReadFile("main.mapdata");
  std::map<std::string, std::string> found;
  WalkContext check;
  check.client = &client_;
  check.recursive = true;
  check.callback = [&](PatchClient* c, const char* name, uint32_t offset) {
    uint8_t* node = node_at(c, offset);
    uint8_t state = node[kState] & MY_STATE_MASK;
    uint32_t size = Load32(node + kSize);
    std::string native = name;
    for (char& ch : native) ch = ch == '\\' ? '/' : ch;
    if (state == MY_STATE_MAPDATA) {
      std::string bytes = mapdata.substr(Load32(node + kLocation), size);
      unscramble_bytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
      found[name] = bytes;
    } else if (state == MY_STATE_DONE || state == MY_STATE_BLOCKS) {
      found[name] = size == 0 ? "" : ReadFile(native);
    } else if (state == MY_STATE_LIST_MEMBER && size == 0) {
      found[name] = "";
    } else {
      ADD_FAILURE() << name << " left in state " << int(state);
    }
    return 0;
  };
  ASSERT_EQ(walk_tree(&check, nullptr), 0);
  EXPECT_EQ(found.size(), files_.size());
  for (const auto& [path, content] : files_) {
    ASSERT_TRUE(found.count(path)) << path;
    EXPECT_TRUE(found[path] == content) << path << ": " << found[path].size() << " bytes";
  }
  struct stat st {};
  ASSERT_EQ(::stat("Brimvale.exe", &st), 0);    // extracted as a real file
  EXPECT_EQ(::stat("data/hero.txt", &st), -1);  // stored in the data file

  // The session's counting walk finds nothing left to fetch.
  client_.bytes_fetched = kNone;
  client_.bytes_to_fetch = 0;
  WalkContext count;
  count.client = &client_;
  count.recursive = true;
  count.callback = download_item;
  ASSERT_EQ(walk_tree(&count, nullptr), 0);
  EXPECT_EQ(client_.bytes_to_fetch.load(), 0u);
}

TEST_F(InstallTest, RangesAndRefusalsOfTheRealServer) {
  std::string pack = ReadFile(source_.file("out/main.pack"));
  std::string packblock = ReadFile(source_.file("out/main.packblock"));
  ASSERT_GT(pack.size(), 1000u);
  ASSERT_GT(packblock.size(), 1000u);
  client_.header.version = 0x06020007;
  uint32_t version = 0;
  ASSERT_EQ(client_reconnect(&client_, true, &version), kResultSuccess);

  std::string buffer(1000, '\0');
  ASSERT_EQ(client_read(&client_, buffer.data(), 10, 1000, kWhichPack), 1000u);
  EXPECT_EQ(buffer, pack.substr(10, 1000));
  ASSERT_EQ(client_read(&client_, buffer.data(), 5, 1000, kWhichPackblock), 1000u);
  EXPECT_EQ(buffer, packblock.substr(5, 1000));

  std::vector<Range> ranges = {{0, 100}, {500, 0}, {static_cast<uint32_t>(pack.size() - 50), 50}};
  ASSERT_EQ(client_read_blocks(&client_, ranges.data(), 3, batch_buffer()), 150);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(batch_buffer()), 150),
            pack.substr(0, 100) + pack.substr(pack.size() - 50));

  // A range outside the pack makes the server close the connection: one retry, then 28.
  EXPECT_EQ(client_read(&client_, buffer.data(), static_cast<uint32_t>(pack.size()), 10, kWhichPack), 0u);
  EXPECT_EQ(final_code(0), 28u);
  EXPECT_FALSE(client_.socket.valid());

  // A client of another version is told so, and reads stop.
  client_.header.version = 0x06020006;
  EXPECT_EQ(client_reconnect(&client_, true, &version), kResultVersionMismatch);
  EXPECT_EQ(client_read(&client_, buffer.data(), 0, 10, kWhichPack), 0u);
}

}  // namespace
}  // namespace brimvale::patch
