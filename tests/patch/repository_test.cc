/*
 * Tests that a patch client loads its repository from main.dir, keeps local state in main.map and
 * main.mapdata, and refuses damaged input. A builder makes a directory image in memory; the tests
 * write it to disk or hand it straight to the client, often after changing chosen bytes, and then
 * compare the loaded tables, the files left behind, the result code and the log. The fixture makes
 * a temporary directory current, so the bare file names used throughout resolve inside it. Each
 * test starts with a new patch log, and teardown closes the client before the log is reset. Later
 * tests open images without files to check tree walks, path building, block runs and limits on
 * names and lengths.
 */
#include "patch/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/repo_builder.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using testing::BlockSpec;
using testing::ItemSpec;
using testing::RepoBuilder;
using testing::ScopedChdir;
using testing::TempDir;

// Lets file contents, which the temporary directory returns as a string, be compared with the
// builder's byte vectors.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A small published repository: nested directories, a vacant node, a block file, two levels.
struct Sample {
  // The integer fields hold what the builder returned for each node: its byte offset in the tree
  // area. Tests use them directly to index client_.tree and the front part of a map image.
  RepoBuilder b;
  uint32_t data, sub, hero, vacant, after_vacant, tool, blockfile, top_item;
  Sample() {
    b.header().version = 0x06020007;
    b.header().pack_layout_stamp = 0x1234;
    data = b.AddDir(kNone, "Data");
    // Size 10 at location 100 matters later: once this item is marked as held in main.mapdata,
    // that file must be at least 100 + 10 = 110 bytes long.
    hero = b.AddItem(data, "hero", {.code = 2, .size = 10, .location = 100, .packed = 8});
    vacant = b.AddVacant(data);
    after_vacant = b.AddItem(data, "walk", {.code = 5, .size = 3});
    sub = b.AddDir(data, "Sub");
    tool = b.AddItem(sub, "tool.exe", {.code = 37, .state = MY_STATE_NEED | MY_FLAG_EXTRACT});
    // For a block file, location is the index of its first block entry. Here it is 0, so the run
    // is entries 0 and 1, and entry 2 is the end entry that closes it.
    blockfile = b.AddItem(kNone, "big", {.code = 36, .state = MY_STATE_BLOCKS, .location = 0});
    top_item = b.AddItem(kNone, "readme", {.code = 12});
    b.AddBlock({.file_offset = 0, .size = 100});
    // The one block that main.dir itself marks as present. A rebuilt map must turn this state back
    // into one that is fetched.
    b.AddBlock({.state = MY_STATE_DONE, .file_offset = 100, .size = 50});
    b.AddBlockEnd();
    // Two levels of three entries and one entry share a single table, so the second level starts
    // at entry 3.
    b.AddLevel({7, 8, 9});
    b.AddLevel({10});
  }
};

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { create_patch_log(); }
  void TearDown() override {
    client_close(&client_);
    reset_patch_log_for_testing();
  }
  bool Exists(const char* name) { return std::filesystem::exists(dir_.path() / name); }
  std::string Log() { return dir_.Read("launcher.log"); }

  // Declaration order matters: chdir_ is built from dir_.path(), and members are destroyed in
  // reverse, so the client goes first, then the directory change, then the directory itself.
  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
  PatchClient client_;
};

// The checksum is the complement of the standard CRC-32 over the file without bytes 32..35.
TEST_F(RepositoryTest, ChecksumIsComplementOfStandardCrc) {
  // Two pieces cover 1,310,720 bytes, so a third, partial piece of 189,280 bytes is read as well,
  // and the running checksum has to carry over both piece boundaries.
  std::vector<uint8_t> image(1500000);  // more than two 640 KiB pieces
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  RepoBuilder::Reseal(image);
  std::vector<uint8_t> without(image.begin(), image.begin() + 32);
  without.insert(without.end(), image.begin() + 36, image.end());
  const uint32_t standard =
      static_cast<uint32_t>(crc32(0, without.data(), static_cast<uInt>(without.size())));
  EXPECT_EQ(dir_image_checksum(image.data(), image.size()), ~standard);

  // The same image is now checked through the file functions, which must agree with the in-memory
  // checksum although they read the file piece by piece.
  RepoBuilder::WriteFile(dir_.file("x.dir"), image);
  uint32_t computed = 0, stored = 0;
  ASSERT_EQ(main_dir_file_crc32("x.dir", &computed, &stored), 0);
  EXPECT_EQ(computed, ~standard);
  EXPECT_EQ(stored, ~standard);
  EXPECT_EQ(check_main_dir_crc("x.dir"), 1);
  // Both output pointers are required; a null one gives -1 even though the file is good.
  EXPECT_EQ(main_dir_file_crc32("x.dir", nullptr, &stored), -1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(main_dir_file_crc32("missing.dir", &computed, &stored), -1);
  // rfind with position 0 can match only at the start, so this asks that the message printed to
  // stdout begins with the function's name.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("main_dir_file_crc32:", 0), 0u);
  EXPECT_EQ(check_main_dir_crc("missing.dir"), 0);

  // Too short to hold a checksum: no values to give, and the check fails.
  dir_.Write("short.dir", std::string(35, '\0'));
  // The 7 is a marker. The checksum takes bytes 32 to 35, so a file needs 36 bytes; with 35 the
  // call fails and leaves the output as it was.
  computed = stored = 7;
  EXPECT_EQ(main_dir_file_crc32("short.dir", &computed, &stored), -1);
  EXPECT_EQ(computed, 7u);
  EXPECT_EQ(check_main_dir_crc("short.dir"), 0);
}

// Any changed byte, the stored checksum included, fails the check and removes the repository.
TEST_F(RepositoryTest, AnyChangedByteRemovesTheRepository) {
  Sample s;
  const std::vector<uint8_t> image = s.b.Build();
  // Offsets 32 and 35 are the first and last byte of the stored checksum, and 36 is the first byte
  // after it. The others sample the header, the streams and the final byte.
  for (size_t at : {size_t{0}, size_t{20}, size_t{32}, size_t{35}, size_t{36}, size_t{51}, size_t{52},
                    image.size() / 2, image.size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> damaged = image;
    // One flipped bit is enough. The image is deliberately not resealed, so the stored checksum no
    // longer fits the bytes.
    damaged[at] ^= 0x01;
    RepoBuilder::WriteFile("main.dir", damaged);
    // Written again in every pass, because the failed open of the pass before removed them.
    dir_.Write("main.map", "local states");
    dir_.Write("main.mapdata", "contents");
    EXPECT_EQ(check_main_dir_crc("main.dir"), 0);
    EXPECT_EQ(client_open_with_map(&client_), kResultDirChecksum);
    EXPECT_FALSE(Exists("main.dir"));
    EXPECT_FALSE(Exists("main.map"));
    EXPECT_FALSE(Exists("main.mapdata"));
  }
  EXPECT_EQ(patch_log_recorded_code(), 33u);
  EXPECT_NE(Log().find("client_open_with_map:"), std::string::npos);
  EXPECT_NE(Log().find(", check_main_dir_crc fail,crc error, errcode:"), std::string::npos);
}

TEST_F(RepositoryTest, ClientOpenLoadsEveryTable) {
  Sample s;
  // A directory file must load to the same tables whether or not the builder adds its end mark.
  for (bool end_mark : {true, false}) {
    SCOPED_TRACE(end_mark);
    s.b.WriteDir("main.dir", end_mark);
    // Only main.pack is created. A missing packblock file does not fail the open; its handle just
    // stays invalid.
    dir_.Write("main.pack", "p");
    ASSERT_EQ(client_open(&client_, "main"), 0);
    EXPECT_EQ(client_.base, "main");
    EXPECT_EQ(client_.header.version, 0x06020007u);
    EXPECT_EQ(client_.header.pack_layout_stamp, 0x1234);
    EXPECT_EQ(client_.header.tree_size, s.b.tree_size());
    EXPECT_EQ(client_.tree, s.b.tree());
    EXPECT_EQ(client_.blocks, s.b.blocks());
    EXPECT_EQ(client_.levels, s.b.levels());
    // The index holds pointers into client_.levels, not copies: level 0 at the start, level 1
    // after three entries, null for a level that does not exist. Anything that reallocates the
    // levels vector leaves these pointers dangling.
    EXPECT_EQ(client_.level_index[0], client_.levels.data());
    EXPECT_EQ(client_.level_index[1], client_.levels.data() + 3 * kLevelEntrySize);
    EXPECT_EQ(client_.level_index[2], nullptr);
    EXPECT_TRUE(client_.pack.valid());
    EXPECT_FALSE(client_.packblock.valid());
    // Closing empties the tables and drops the handles, which lets the next pass reuse the same
    // client object.
    client_close(&client_);
    EXPECT_TRUE(client_.tree.empty());
    EXPECT_FALSE(client_.pack.valid());
  }
  EXPECT_EQ(client_open(&client_, "absent"), -1);
}

TEST_F(RepositoryTest, MissingMapIsRecreatedFromTheDirectoryFile) {
  Sample s;
  s.b.WriteDir("main.dir");
  dir_.Write("main.mapdata", "kept");
  dir_.Write("main.pack", "p");
  ASSERT_EQ(client_open_with_map(&client_), kResultSuccess);
  // A new map is the whole tree area followed by the block table and the level table, uncompressed
  // and at fixed offsets. That layout is what allows single entries to be updated in place later.
  EXPECT_EQ(Bytes(dir_.Read("main.map")), s.b.MapImage());
  EXPECT_EQ(dir_.Read("main.mapdata"), "kept");
  EXPECT_TRUE(client_.map.valid());
  EXPECT_TRUE(client_.mapdata.valid());
  EXPECT_FALSE(client_.pack.valid());  // content always comes from the server

  // Closed first so that the client no longer holds main.mapdata open when it is deleted.
  client_close(&client_);
  ASSERT_TRUE(platform::DeleteFile("main.mapdata"));
  ASSERT_EQ(client_open_with_map(&client_), kResultSuccess);  // a missing data file is created empty
  EXPECT_TRUE(Exists("main.mapdata"));
}

// The map file carries the local states; the directory file only header and counts.
TEST_F(RepositoryTest, MapFileWinsOverDirectoryFile) {
  Sample s;
  s.b.WriteDir("main.dir");
  std::vector<uint8_t> map = s.b.MapImage();
  // Three local changes, one in each part of the map: the tree, block entry 0 and the first level
  // entry. None of them is in main.dir, so finding them after the open proves which file the
  // tables came from.
  map[s.hero + item_node::kState] = MY_STATE_MAPDATA;  // its 10 bytes at 100
  map[kTreeAreaSize + block_entry::kState] = MY_STATE_DONE;
  map[kTreeAreaSize + 3 * kBlockEntrySize] = 0x77;  // first level entry
  RepoBuilder::WriteFile("main.map", map);
  // Exactly 110 bytes, the least that covers the item at 100 with size 10. One byte less would
  // make the map count as not matching.
  dir_.Write("main.mapdata", std::string(110, 'd'));
  ASSERT_EQ(client_open_with_map(&client_), kResultSuccess);
  // A map file that holds the whole tree area gives every byte of the tree (main.dir's tree
  // is then not decoded at all).
  EXPECT_TRUE(std::equal(client_.tree.begin(), client_.tree.end(), map.begin()));
  EXPECT_EQ(client_.tree[s.hero + item_node::kState], MY_STATE_MAPDATA);
  EXPECT_EQ(client_.blocks[block_entry::kState], MY_STATE_DONE);
  EXPECT_EQ(client_.levels[0], 0x77);
  EXPECT_EQ(client_.header.block_count, 3u);
  // A map that matches is used as it stands and is not rewritten.
  EXPECT_EQ(Bytes(dir_.Read("main.map")), map);
  EXPECT_EQ(dir_.Read("main.mapdata"), std::string(110, 'd'));
}

// A map file that is not one of main.dir (a crash right after it was created, a file cut
// short, a data file that lost the end the map points into) would have a session fill in only
// what it fetches. It is built again from main.dir, every block to be fetched; the data file,
// only ever appended to, keeps its bytes.
TEST_F(RepositoryTest, MapThatDoesNotMatchIsBuiltAgain) {
  Sample s;
  std::vector<uint8_t> good = s.b.MapImage();
  good[s.hero + item_node::kState] = MY_STATE_MAPDATA;  // its 10 bytes at 100
  const std::string mapdata(110, 'd');
  // Each case damages a copy of a good map, a good data file or both. The reason is the text the
  // log must give in parentheses, so a case passes only if the intended check caught it.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&, std::string&)> damage;
    const char* reason;
  };
  // The expected reasons also show the order of checks. An all-zero map has bad tree links too, as
  // the case with only the tree zeroed shows, yet it is reported for its level table, so that
  // check comes first. The missing end case overwrites entry 2, leaving the run from entry 0 with
  // no end. The cut data file has 109 bytes where the item at 100 needs 110.
  const std::vector<Case> cases = {
      {"empty map and data file", [](auto& m, auto& d) { m.clear(), d.clear(); }, "its size"},
      {"map of a header's length", [](auto& m, auto&) { m.resize(kDirHeaderSize); }, "its size"},
      {"map cut inside the tree", [&](auto& m, auto&) { m.resize(s.hero + item_node::kState + 1); },
       "its size"},
      {"map cut inside the block table", [](auto& m, auto&) { m.resize(kTreeAreaSize + 5); }, "its size"},
      {"map one byte long", [](auto& m, auto&) { m.push_back(0); }, "its size"},
      {"map never filled", [](auto& m, auto&) { std::fill(m.begin(), m.end(), 0); }, "its level table"},
      {"tree never filled", [](auto& m, auto&) { std::fill(m.begin(), m.begin() + kTreeAreaSize, 0); },
       "the links of its tree"},
      {"tree filled, tables not", [](auto& m, auto&) { std::fill(m.begin() + kTreeAreaSize, m.end(), 0); },
       "its level table"},
      {"block table without its end",
       [](auto& m, auto&) { m[kTreeAreaSize + 2 * kBlockEntrySize] = MY_STATE_DONE; },
       "the block run of a block file"},
      {"data file cut", [](auto&, auto& d) { d.resize(109); }, "an item beyond the end of main.mapdata"},
      {"empty data file", [](auto&, auto& d) { d.clear(); }, "an item beyond the end of main.mapdata"},
  };
  // The expected result starts from main.dir's own map image, so the local state set on hero in
  // the good map is meant to disappear.
  std::vector<uint8_t> rebuilt = s.b.MapImage();
  // Entry 1 is present according to main.dir, but a rebuilt map cannot rely on that. It becomes a
  // required block that still has to be fetched.
  rebuilt[kTreeAreaSize + kBlockEntrySize] = MY_STATE_BLOCKS | MY_FLAG_REQUIRED;  // was present
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client and the log start afresh for each case. Without removing launcher.log, a reason
    // logged by an earlier case could satisfy the search below.
    client_close(&client_);
    reset_patch_log_for_testing();
    std::filesystem::remove(dir_.path() / "launcher.log");
    create_patch_log();
    s.b.WriteDir("main.dir");
    std::vector<uint8_t> map = good;
    std::string data = mapdata;
    c.damage(map, data);
    RepoBuilder::WriteFile("main.map", map);
    dir_.Write("main.mapdata", data);
    ASSERT_EQ(client_open_with_map(&client_), kResultSuccess);
    EXPECT_EQ(Bytes(dir_.Read("main.map")), rebuilt);
    EXPECT_TRUE(std::equal(client_.tree.begin(), client_.tree.end(), rebuilt.begin()));
    // The block table is the stretch of the map between the tree area and the level table at its
    // end.
    EXPECT_EQ(client_.blocks,
              std::vector<uint8_t>(rebuilt.begin() + kTreeAreaSize, rebuilt.end() - s.b.levels().size()));
    // The data file is left exactly as the case damaged it, whether cut or empty; rebuilding
    // touches only the map.
    EXPECT_EQ(dir_.Read("main.mapdata"), data);
    EXPECT_NE(Log().find(std::string("main.map does not match main.dir (") + c.reason + ")"),
              std::string::npos)
        << Log();
    EXPECT_TRUE(client_.map.valid() && client_.mapdata.valid());
  }
}

// Without a block stream the table still exists, zero-filled, at the stated count, so the map
// file keeps its layout and entries can be read and written.
TEST_F(RepositoryTest, BlockCountWithoutStreamKeepsZeroFilledTable) {
  Sample s;
  std::vector<uint8_t> image = s.b.Build();
  // Drop the block stream: the level stream moves up behind the tree stream.
  DirHeader h = DirHeader::Parse(image.data());
  std::vector<uint8_t> cut(image.begin(), image.begin() + kDirHeaderSize + h.tree_stream_size);
  cut.insert(cut.end(), image.begin() + kDirHeaderSize + h.tree_stream_size + h.block_stream_size,
             image.end());
  // Offset 16 is the block stream size, while the block count stays 3. Setting a field through the
  // builder also renews the checksum; otherwise the open below would be refused.
  RepoBuilder::SetHeaderField(cut, 16, 0);
  RepoBuilder::WriteFile("main.dir", cut);

  ASSERT_EQ(client_open_with_map(&client_), kResultSuccess);
  ASSERT_EQ(client_.blocks.size(), 3 * kBlockEntrySize);
  EXPECT_EQ(client_.blocks, std::vector<uint8_t>(3 * kBlockEntrySize, 0));
  EXPECT_EQ(client_.levels, s.b.levels());
  uint64_t map_size = 0;
  ASSERT_TRUE(platform::FileSize("main.map", &map_size));
  // The map still reserves room for three block entries, so the level table keeps its usual
  // offset.
  EXPECT_EQ(map_size, kTreeAreaSize + 3 * kBlockEntrySize + s.b.levels().size());

  client_.blocks[kBlockEntrySize] = MY_STATE_DONE;
  // Writes entry 1 from memory to its place in the map, one entry past the tree area. Index 3
  // equals the count and is refused.
  ASSERT_EQ(client_update_block(&client_, 1), 0);
  EXPECT_EQ(static_cast<uint8_t>(dir_.Read("main.map")[kTreeAreaSize + kBlockEntrySize]), MY_STATE_DONE);
  EXPECT_EQ(client_update_block(&client_, 3), -1);
  client_close(&client_);

  // The same for the level table: zero-filled at its count, no level index.
  std::vector<uint8_t> no_levels(image.begin(), image.end() - h.level_stream_size);
  // Offset 28 is the level stream size. With it at zero there are no level runs to point at, so
  // the table exists but the index stays null.
  RepoBuilder::SetHeaderField(no_levels, 28, 0);
  ASSERT_EQ(client_open_image(&client_, no_levels.data(), no_levels.size()), 0);
  EXPECT_EQ(client_.levels, std::vector<uint8_t>(s.b.levels().size(), 0));
  EXPECT_EQ(client_.level_index[0], nullptr);
  EXPECT_EQ(client_.blocks, s.b.blocks());
}

TEST_F(RepositoryTest, UpdatesWriteOnlyTheNodeOrEntryInPlace) {
  Sample s;
  s.b.WriteDir("main.dir");
  ASSERT_EQ(client_open_with_map(&client_), kResultSuccess);
  const std::vector<uint8_t> before = Bytes(dir_.Read("main.map"));
  client_.tree[s.hero + item_node::kState] = MY_STATE_MAPDATA;
  Store32(client_.tree.data() + s.hero + item_node::kLocation, 4242);
  // A change left only in memory. If the update of hero wrote more than its own node, this byte
  // would reach the file and the final comparison would fail.
  client_.tree[s.top_item + item_node::kState] = MY_STATE_DONE;  // changed but not written back
  ASSERT_EQ(client_update_item(&client_, s.hero), 0);
  client_.blocks[2 * kBlockEntrySize + 1] = 0x99;
  ASSERT_EQ(client_update_block(&client_, 2), 0);

  std::vector<uint8_t> expected = before;
  // The node is its fixed part plus the four characters of "hero". Together with one byte of block
  // entry 2, this is all that may differ from the earlier file.
  std::copy_n(client_.tree.begin() + s.hero, item_node::kFixedSize + 4, expected.begin() + s.hero);
  expected[kTreeAreaSize + 2 * kBlockEntrySize + 1] = 0x99;
  EXPECT_EQ(Bytes(dir_.Read("main.map")), expected);
}

// A node that runs past the end of the tree area is never written back over block entry 0.
TEST_F(RepositoryTest, NodeCrossingTreeAreaEndIsNotWritten) {
  Sample s;
  s.b.WriteDir("main.dir");
  ASSERT_EQ(client_open_with_map(&client_), kResultSuccess);
  const uint32_t near_end = kTreeAreaSize - 30;  // an item needs 51 bytes
  // The first byte of a node is its code, and 12 makes this an item. With 30 bytes left and 51
  // needed, its length is reported as 0, which stands for no valid node.
  client_.tree[near_end] = 12;
  EXPECT_EQ(node_length(&client_, near_end), 0u);
  EXPECT_EQ(client_update_item(&client_, near_end), -1);
  const uint32_t unterminated = kTreeAreaSize - 60;
  // Here the fixed part fits into the last 60 bytes, but the name runs to the end of the area with
  // no terminating zero, so the node is refused as well.
  std::fill(client_.tree.begin() + unterminated, client_.tree.end(), 'a');
  EXPECT_EQ(client_update_item(&client_, unterminated), -1);
  EXPECT_EQ(client_update_item(&client_, kNone), -1);
  EXPECT_EQ(Bytes(dir_.Read("main.map")), s.b.MapImage());

  // Without a map file nothing can be written back.
  std::vector<uint8_t> image = s.b.Build();
  // Opening an image replaces the session that still had main.map open. The new session has no
  // map, so even valid nodes and entries cannot be written back.
  ASSERT_EQ(client_open_image(&client_, image.data(), image.size()), 0);
  EXPECT_EQ(client_update_item(&client_, s.hero), -1);
  EXPECT_EQ(client_update_block(&client_, 0), -1);
  EXPECT_EQ(patch_log_recorded_code(), 30u);
}

TEST_F(RepositoryTest, ClientWriteAppendsScrambledChunks) {
  platform::File file = platform::File::Open("main.mapdata", platform::Access::kReadWrite,
                                             platform::Disposition::kCreateAlways);
  ASSERT_TRUE(file.Write("old", 3));
  BufOutput chunks;
  ASSERT_EQ(open_buf_output(&chunks), 0);
  chunks.write(&chunks, "plain", 5);
  chunks.write(&chunks, "text", 4);
  uint64_t written = 10;
  int ok = 1;
  // The return value is the offset in the file where the data begins: 3, right after "old". The
  // counter is added to, not set, so 10 plus 9 bytes gives 19.
  EXPECT_EQ(_client_write(&chunks, &written, &file, &ok, true), 3u);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(written, 19u);
  std::string stored = dir_.Read("main.mapdata");
  ASSERT_EQ(stored.size(), 12u);
  std::string back = stored.substr(3);
  // Both chunks land as one run and are unscrambled as one. The last check pins the stored form:
  // 'p' is 0x70, minus 0x3B is 0x35, and XOR with 0xA7 gives 0x92.
  unscramble_bytes(reinterpret_cast<uint8_t*>(back.data()), back.size());
  EXPECT_EQ(back, "plaintext");
  EXPECT_EQ(static_cast<uint8_t>(stored[3]), static_cast<uint8_t>(('p' - 0x3B) ^ 0xA7));

  BufOutput plain;
  ASSERT_EQ(open_buf_output(&plain), 0);
  plain.write(&plain, "raw", 3);
  // With the last argument false the bytes are stored as they are. The data starts at 12, after
  // the earlier 3 + 9 bytes.
  EXPECT_EQ(_client_write(&plain, &written, &file, &ok, false), 12u);
  EXPECT_EQ(dir_.Read("main.mapdata").substr(12), "raw");

  platform::File read_only =
      platform::File::Open("main.mapdata", platform::Access::kRead, platform::Disposition::kOpenExisting);
  written = 0;
  // A failed write is reported through ok, which turns from 1 to 0, and the counter does not move.
  // Callers have to look at ok.
  _client_write(&plain, &written, &read_only, &ok, false);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(patch_log_recorded_code(), 30u);
}

// A main.dir that cannot be read is not known to be damaged: nothing is deleted.
TEST_F(RepositoryTest, UnreadableDirectoryFileKeepsTheRepository) {
  // A directory named main.dir exists but cannot be read as a file. This must stay apart from
  // damage, which deletes the repository, because a read error may pass.
  ASSERT_TRUE(platform::CreateDirectory("main.dir"));
  dir_.Write("main.map", "m");
  dir_.Write("main.mapdata", "d");
  EXPECT_EQ(check_dir_file("main.dir"), DirCheck::kUnreadable);
  EXPECT_EQ(client_open_with_map(&client_), kResultReadFile);
  EXPECT_TRUE(Exists("main.map"));
  EXPECT_TRUE(Exists("main.mapdata"));
  EXPECT_EQ(patch_log_recorded_code(), 31u);
}

TEST_F(RepositoryTest, MissingOrShortDirectoryFile) {
  dir_.Write("main.map", "m");
  dir_.Write("main.mapdata", "d");
  // With no main.dir the local files describe nothing, so they are removed and the session starts
  // from scratch.
  EXPECT_EQ(client_open_with_map(&client_), kResultNoMainDir);
  EXPECT_FALSE(Exists("main.map"));
  EXPECT_FALSE(Exists("main.mapdata"));

  dir_.Write("main.dir", std::string(35, '\0'));  // shorter than a checksum
  dir_.Write("main.mapdata", "d");
  // Unlike an unreadable file, one that was read and found too short counts as damaged, so it is
  // deleted along with the local data.
  EXPECT_EQ(check_dir_file("main.dir"), DirCheck::kDamaged);
  EXPECT_EQ(client_open_with_map(&client_), kResultDirChecksum);
  EXPECT_FALSE(Exists("main.dir"));
  EXPECT_FALSE(Exists("main.mapdata"));
}

// A data or map file that cannot be opened or created ends with 29 and deletes nothing.
TEST_F(RepositoryTest, UnopenableRepositoryFilesGive29) {
  Sample s;
  for (const char* blocked : {"main.mapdata", "main.map"}) {
    SCOPED_TRACE(blocked);
    s.b.WriteDir("main.dir");
    std::filesystem::remove_all(dir_.path() / "main.map");
    std::filesystem::remove_all(dir_.path() / "main.mapdata");
    // A directory in place of the file makes both opening and creating it fail. Each pass blocks
    // one of the two names after clearing both.
    ASSERT_TRUE(platform::CreateDirectory(blocked));
    EXPECT_EQ(client_open_with_map(&client_), kResultOpenFile);
    EXPECT_TRUE(Exists("main.dir"));
    // A failed open must leave the client empty, not half loaded.
    EXPECT_TRUE(client_.tree.empty());
    std::filesystem::remove_all(dir_.path() / blocked);
  }
}

// One callback of a tree walk. The defaulted comparison lets whole sequences be checked at once,
// order included.
struct Visit {
  std::string name;
  uint32_t offset;
  bool operator==(const Visit&) const = default;
};

// Runs walk_tree and records each visit. At visit number stop_at the callback returns 5, and the
// walk must stop and pass that value on; with -1 the count never matches, so the walk must finish
// with 0.
std::vector<Visit> Walk(PatchClient* client, bool recursive, const char* prefix = nullptr, int stop_at = -1) {
  std::vector<Visit> visits;
  WalkContext context;
  context.client = client;
  context.recursive = recursive;
  context.callback = [&](PatchClient*, const char* name, uint32_t offset) {
    visits.push_back({name, offset});
    return static_cast<int>(visits.size()) == stop_at ? 5 : 0;
  };
  int rc = walk_tree(&context, prefix);
  EXPECT_EQ(rc, static_cast<int>(visits.size()) == stop_at ? 5 : 0);
  return visits;
}

TEST_F(RepositoryTest, WalkOrderPrefixesAndVacantNodes) {
  Sample s;
  std::vector<uint8_t> image = s.b.Build();
  ASSERT_EQ(client_open_image(&client_, image.data(), image.size()), 0);
  // The walk goes depth first in the order nodes were added, and reports items but not
  // directories. The vacant node yields no visit, yet the item after it is still reached.
  // Extensions follow from the code, such as 2 for .tex and 5 for .animation.
  EXPECT_EQ(Walk(&client_, true), (std::vector<Visit>{{"Data\\hero.tex", s.hero},
                                                      {"Data\\walk.animation", s.after_vacant},
                                                      {"Data\\Sub\\tool.exe", s.tool},
                                                      {"big.assets", s.blockfile},
                                                      {"readme.txt", s.top_item}}));
  // Without recursion, items inside directories are left out and only those at the top remain.
  EXPECT_EQ(Walk(&client_, false),
            (std::vector<Visit>{{"big.assets", s.blockfile}, {"readme.txt", s.top_item}}));
  // The prefix is matched without regard to case and with either separator, but the reported path
  // keeps the caller's spelling, "data/sub", rather than the stored "Data\Sub".
  EXPECT_EQ(Walk(&client_, true, "data/sub"), (std::vector<Visit>{{"data/sub\\tool.exe", s.tool}}));
  EXPECT_TRUE(Walk(&client_, true, "nothing").empty());
  EXPECT_EQ(Walk(&client_, true, nullptr, 2).size(), 2u);  // a nonzero result ends the walk
}

TEST_F(RepositoryTest, PathsAndExtensions) {
  RepoBuilder b;
  // Codes 37 and 27 lead to the same path here: the first name already ends in .exe and does not
  // get it twice, the second has it added. Code 40 and the reserved kind add no extension.
  uint32_t bin = b.AddDir(kNone, "bin");
  uint32_t exe37 = b.AddItem(bin, "Brimvale.exe", {.code = 37});
  uint32_t exe27 = b.AddItem(bin, "Brimvale", {.code = 27});
  uint32_t anim5 = b.AddItem(bin, "run", {.code = 5});
  uint32_t anim39 = b.AddItem(bin, "jump", {.code = 39});
  uint32_t code40 = b.AddItem(bin, "odd", {.code = 40});
  uint32_t reserved = b.AddItem(bin, "keep", {.code = kKindReserved});
  std::vector<uint8_t> image = b.Build();
  ASSERT_EQ(client_open_image(&client_, image.data(), image.size()), 0);
  std::map<uint32_t, std::string> expected = {{exe37, "bin\\Brimvale.exe"},
                                              {exe27, "bin\\Brimvale.exe"},
                                              {anim5, "bin\\run.animation"},
                                              {anim39, "bin\\jump.animation"},
                                              {code40, "bin\\odd"},
                                              {reserved, "bin\\keep"},
                                              {bin, "bin"}};
  for (const auto& [offset, path] : expected) {
    std::string got;
    EXPECT_EQ(item_full_path(&client_, offset, &got), 0);
    EXPECT_EQ(got, path);
  }
  EXPECT_EQ(find_dir(&client_, "BIN"), bin);
  // Separators at either end of the path are ignored.
  EXPECT_EQ(find_dir(&client_, "\\bin/"), bin);
  EXPECT_EQ(find_dir(&client_, "keep"), kNone);  // only directories match
  EXPECT_EQ(find_dir(&client_, ""), kNone);
  EXPECT_EQ(Walk(&client_, true).size(), 6u);  // the reserved node is walked like an item
}

TEST_F(RepositoryTest, SysCreateFileAConvertsSeparatorsAndBoundsLength) {
  ASSERT_TRUE(platform::CreateDirectory("sub"));
  platform::File f =
      SysCreateFileA("sub\\file.txt", platform::Access::kWrite, platform::Disposition::kCreateAlways);
  ASSERT_TRUE(f.valid());
  // The backslash was turned into a separator. Otherwise this would be a single file in the
  // current directory with a backslash in its name.
  EXPECT_TRUE(Exists("sub/file.txt"));
  EXPECT_FALSE(
      SysCreateFileA(std::string(260, 'a'), platform::Access::kWrite, platform::Disposition::kCreateAlways)
          .valid());
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(RepositoryTest, BlockRunsAreBoundedByTheirTable) {
  Sample s;
  // The table is now two blocks, an end entry at 2, and a lone block at 3 with no end entry after
  // it.
  s.b.AddBlock({});  // a run with no end entry behind it
  std::vector<uint8_t> image = s.b.Build();
  ASSERT_EQ(client_open_image(&client_, image.data(), image.size()), 0);
  uint32_t count = 99;
  ASSERT_TRUE(block_run(&client_, 0, &count));
  EXPECT_EQ(count, 2u);
  // A run that starts on an end entry is valid and empty. That differs from the calls below, which
  // fail because no end is found or the index is outside the table.
  ASSERT_TRUE(block_run(&client_, 2, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(block_run(&client_, 3, &count));
  EXPECT_FALSE(block_run(&client_, 4, &count));
  EXPECT_FALSE(block_run(&client_, kNone, &count));
  EXPECT_NE(block_at(&client_, 3), nullptr);
  // Single entries are checked against the table only, so entry 3 can be read although it has no
  // complete run.
  EXPECT_EQ(block_at(&client_, 4), nullptr);
}

// Damaged or hostile directory files with a valid checksum: each is refused cleanly, and the
// session starts from scratch.
TEST_F(RepositoryTest, HostileDirectoryFilesAreRefused) {
  Sample s;
  const std::vector<uint8_t> good = s.b.Build();
  const DirHeader h = DirHeader::Parse(good.data());
  // Each case changes one 32-bit header field at the given offset. The wrapping values are chosen
  // so that a sum or product kept in 32 bits could come out small and pass a bounds check. Others
  // miss by little: the block count becomes 4 with three entries in the stream, and level count 3
  // asks for a level that was never added.
  struct Case {
    const char* what;
    size_t field;
    uint32_t value;
  } cases[] = {
      {"tree size over the area", 4, kTreeAreaSize + 1},
      {"tree size beyond the stream", 4, h.tree_size + 1},
      {"tree stream beyond the file", 8, static_cast<uint32_t>(good.size())},
      {"stream sizes wrap 32 bits", 8, 0xFFFFFFF0u},
      {"block count beyond its stream", 12, h.block_count + 1},
      {"block table beyond any stream", 12, 0x0FFFFFFFu},
      {"block table size wraps 32 bits", 12, 0xF0F0F0F1u},
      {"level count over 64", 20, 65},
      {"level count beyond its runs", 20, 3},
      {"level entries beyond their stream", 24, h.level_entry_count + 5},
      {"level table size wraps 32 bits", 24, 0x20000001u},
      {"level stream beyond the file", 28, 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = good;
    RepoBuilder::SetHeaderField(image, c.field, c.value);
    EXPECT_EQ(client_open_image(&client_, image.data(), image.size()), -1);
    EXPECT_TRUE(client_.tree.empty());

    RepoBuilder::WriteFile("main.dir", image);
    dir_.Write("main.mapdata", "d");
    // The checksum is valid, so the result is not the checksum code. The contents fail to load,
    // the repository is removed, and no map is created from it.
    EXPECT_EQ(client_open_with_map(&client_), kResultNoMainDir);
    EXPECT_FALSE(Exists("main.dir"));
    EXPECT_FALSE(Exists("main.mapdata"));
    EXPECT_FALSE(Exists("main.map"));
  }
  // A header cut short, resealed.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 40);
  // Forty bytes are enough to hold the checksum at 32 to 35, so this gets past that check and has
  // to be refused for its incomplete header.
  RepoBuilder::Reseal(cut);
  EXPECT_EQ(client_open_image(&client_, cut.data(), cut.size()), -1);
  // Garbage where the tree stream should be.
  std::vector<uint8_t> garbage = good;
  // All sizes in the header stay correct, so only decoding the tree stream can notice this.
  for (size_t i = kDirHeaderSize; i < kDirHeaderSize + h.tree_stream_size; ++i) garbage[i] = 0xA5;
  RepoBuilder::Reseal(garbage);
  EXPECT_EQ(client_open_image(&client_, garbage.data(), garbage.size()), -1);
}

// Trees that load but are damaged: every walk ends, and bad names never make a path.
TEST_F(RepositoryTest, HostileTreesNeverLoopOrLeaveTheGameDirectory) {
  // The damage functions overwrite links inside a node: the parent at byte 1, the next sibling at
  // 5 and a directory's first child at 13. A walk follows child and sibling links, while
  // item_full_path climbs parent links. So a bad sibling or child ends the walk with -1 but leaves
  // the path intact, and a bad parent does the reverse.
  struct Case {
    const char* what;
    void (*damage)(RepoBuilder& b, uint32_t dir, uint32_t item);
    int walk;        // result of the recursive walk
    bool item_path;  // item_full_path of the item succeeds
  } cases[] = {
      {"sibling loops to itself",
       [](RepoBuilder& b, uint32_t, uint32_t item) { Store32(b.node(item) + 5, item); }, -1, true},
      {"sibling loops back", [](RepoBuilder& b, uint32_t, uint32_t item) { Store32(b.node(item) + 5, 0); },
       -1, true},
      {"child loops to its directory",
       [](RepoBuilder& b, uint32_t dir, uint32_t) { Store32(b.node(dir) + 13, dir); }, -1, true},
      {"next beyond the area",
       [](RepoBuilder& b, uint32_t, uint32_t item) { Store32(b.node(item) + 5, 0x7FFFFFF0); }, -1, true},
      {"next into the last bytes",
       [](RepoBuilder& b, uint32_t, uint32_t item) { Store32(b.node(item) + 5, kTreeAreaSize - 10); }, -1,
       true},
      {"parent loops", [](RepoBuilder& b, uint32_t dir, uint32_t) { Store32(b.node(dir) + 1, dir); }, 0,
       false},
      {"parent is an item",
       [](RepoBuilder& b, uint32_t dir, uint32_t item) {
         Store32(b.node(item) + 1, item);
         (void)dir;
       },
       0, false},
      {"parent beyond the area",
       [](RepoBuilder& b, uint32_t, uint32_t item) { Store32(b.node(item) + 1, 0xFFFFFFF0u); }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepoBuilder b;
    uint32_t dir = b.AddDir(kNone, "d");
    uint32_t item = b.AddItem(dir, "i");
    b.AddItem(kNone, "top");
    // Done before Build, so the image is consistent and opens without error; the bad link shows
    // only when something follows it.
    c.damage(b, dir, item);
    std::vector<uint8_t> image = b.Build();
    ASSERT_EQ(client_open_image(&client_, image.data(), image.size()), 0);
    WalkContext context;
    context.client = &client_;
    context.recursive = true;
    // Returns 0 throughout, so a -1 can only come from the walk itself.
    context.callback = [](PatchClient*, const char*, uint32_t) { return 0; };
    EXPECT_EQ(walk_tree(&context, nullptr), c.walk);
    std::string path;
    EXPECT_EQ(item_full_path(&client_, item, &path), c.item_path ? 0 : -1);
    if (!c.item_path) {
      // A failed call must not leave part of a path behind for a caller to use.
      EXPECT_TRUE(path.empty());
    }
  }
}

TEST_F(RepositoryTest, NamesThatLeaveTheGameDirectoryAreRefused) {
  RepoBuilder b;
  uint32_t up = b.AddDir(kNone, "..");
  // The item's own name is fine; it is refused because of the directory above it.
  uint32_t under_up = b.AddItem(up, "payload", {.code = 37});
  std::map<std::string, uint32_t> bad;
  for (const char* name : {"..", ".", "", "a/b", "a\\b", "/etc"})
    bad[name] = b.AddItem(kNone, name, {.code = 37});
  // With its extension this would read "...txt", a harmless name, so the check has to look at the
  // stored name and not at the finished one.
  uint32_t dotdot_ext =
      b.AddItem(kNone, "..", {.code = 12});  // a name of ".." is refused even with an extension
  uint32_t fine = b.AddItem(kNone, "fine", {.code = 12});
  // A path over 259 characters: 26 nested directories of 9 characters and a long item name.
  uint32_t parent = kNone;
  // Counting from 10 to 35 keeps every number at two digits and every name at 9 characters, or 10
  // with its separator.
  for (int i = 0; i < 26; ++i) parent = b.AddDir(parent, "dirname" + std::to_string(10 + i));
  uint32_t deep = b.AddItem(parent, "x", {.code = 12});  // 26 * 10 + 5 = 265 characters
  std::vector<uint8_t> image = b.Build();
  ASSERT_EQ(client_open_image(&client_, image.data(), image.size()), 0);

  // Refused nodes are skipped and do not end the walk, so the one good item among them is still
  // reported.
  EXPECT_EQ(Walk(&client_, true), (std::vector<Visit>{{"fine.txt", fine}}));
  std::string path;
  for (uint32_t offset : {under_up, dotdot_ext, deep}) EXPECT_EQ(item_full_path(&client_, offset, &path), -1);
  for (const auto& [name, offset] : bad) EXPECT_EQ(item_full_path(&client_, offset, &path), -1) << name;
  EXPECT_NE(Log().find("refuse path of node"), std::string::npos);

  // Only "." and ".." are special; three dots are an ordinary name.
  for (std::string_view name : {"a", "a.b", "...", "~"}) EXPECT_TRUE(is_safe_name(name)) << name;
  // The length is given explicitly for the name with a zero byte inside. Built from the literal
  // alone, the view would stop at "a", which is allowed.
  for (std::string_view name :
       std::initializer_list<std::string_view>{"", ".", "..", "a/", "\\", std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_safe_name(name));
}

// A path of exactly 259 characters is allowed; the limit counts characters, not bytes.
TEST_F(RepositoryTest, PathLimitCountsCharacters) {
  RepoBuilder b;
  std::string dir_name;
  for (int i = 0; i < 100; ++i) dir_name += "\xC3\xA9";  // 100 two-byte characters
  uint32_t dir = b.AddDir(kNone, dir_name);
  // In bytes this path is 200 + 1 + 154 + 4 = 359, so a limit that counted bytes would refuse it.
  // The next item is one character longer, 260, and has to fail.
  uint32_t at_limit = b.AddItem(dir, std::string(154, 'n'), {.code = 12});  // 100 + 1 + 154 + 4 = 259
  uint32_t over = b.AddItem(dir, std::string(155, 'n'), {.code = 12});
  std::vector<uint8_t> image = b.Build();
  ASSERT_EQ(client_open_image(&client_, image.data(), image.size()), 0);
  std::string path;
  EXPECT_EQ(item_full_path(&client_, at_limit, &path), 0);
  EXPECT_EQ(path.size(), 200u + 1 + 154 + 4);
  EXPECT_EQ(item_full_path(&client_, over, &path), -1);
}

}  // namespace
}  // namespace brimvale::patch
