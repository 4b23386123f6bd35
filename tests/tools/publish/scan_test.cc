// Scanning: names and kinds of the source, how each file travels, hashes read once.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tools/publish/source_scan.h"

namespace brimvale::tools::publish {
namespace {

namespace fs = std::filesystem;
namespace pf = brimvale::patch;
using testing::TempDir;

// Looks an entry up by its path below the root, with "/" between the names. The pointer leads into
// tree.entries, so it holds only while that vector is not resized; an unknown path gives nullptr.
const Entry* Find(const SourceTree& tree, const std::string& rel) {
  for (const Entry& e : tree.entries) {
    if (e.rel == rel) return &e;
  }
  return nullptr;
}

TEST(PublishScan, ExtractGlobsMatchTheNameOrThePathWithoutCase) {
  std::vector<std::string> globs = {"*.exe", "bin/*.cfg"};
  // The "*" cannot cross the "/" in deep/dir/Game.EXE, so this match can only come from the bare
  // name.
  EXPECT_TRUE(MatchesExtract(globs, "Game.EXE", "deep/dir/Game.EXE"));
  EXPECT_TRUE(MatchesExtract(globs, "a.cfg", "BIN/a.cfg"));
  EXPECT_FALSE(MatchesExtract(globs, "a.cfg", "bin/sub/a.cfg"));  // "*" does not cross "/"
  // A pattern with a directory needs that directory in the path; the bare name alone does not
  // satisfy it.
  EXPECT_FALSE(MatchesExtract(globs, "a.cfg", "a.cfg"));
  EXPECT_FALSE(MatchesExtract({}, "a.exe", "a.exe"));
}

TEST(PublishScan, StorableNames) {
  for (const char* good : {"a.txt", "...x", "名前.lua", "a b"}) EXPECT_TRUE(NameIsStorable(good)) << good;
  // Each breaks a rule of its own: no name, the two directory names, a separator, control
  // characters (0x7f is one too) and bytes that are not UTF-8.
  for (const char* bad : {"", ".", "..", "a\\b", "tab\tname", "del\x7f", "\xff\xfe"}) {
    EXPECT_FALSE(NameIsStorable(bad)) << bad;
  }
}

TEST(PublishScan, ClassifiesOrdersAndNamesEntries) {
  TempDir dir;
  dir.Write("src/z.txt", "z");
  dir.Write("src/b/small.lua", std::string(100, 's'));
  // 65536 bytes is the largest size still classed as small; one byte more, in over.lua, makes a
  // file travel alone.
  dir.Write("src/b/limit.lua", std::string(64 << 10, 'l'));
  dir.Write("src/b/over.lua", std::string((64 << 10) + 1, 'o'));
  dir.Write("src/b/empty.lua", "");
  dir.Write("src/b/run.exe", "MZ");   // extract: alone although small
  dir.Write("src/b/Tool.EXE", "MZ");  // extract, extension not in the table's case
  // One byte above the threshold of 100000 given to ScanSource, so this file goes out in blocks.
  dir.Write("src/b/world.assets", std::string(100001, 'w'));
  dir.Write("src/a.txt", "a");
  fs::create_directories(dir.path() / "src/c");
  ASSERT_EQ(::symlink("z.txt", dir.file("src/link.txt").c_str()), 0);  // a link to a file is followed

  SourceTree tree;
  tree.root = dir.file("src");
  std::string error;
  ASSERT_TRUE(ScanSource({"*.exe"}, 100000, &tree, &error)) << error;
  // Top level in name order; a directory's children follow all of its siblings.
  std::vector<std::string> top;
  for (int i : tree.top) top.push_back(tree.entries[i].rel);
  EXPECT_EQ(top, (std::vector<std::string>{"a.txt", "b", "c", "link.txt", "z.txt"}));
  const Entry* b = Find(tree, "b");
  ASSERT_TRUE(b && b->is_dir);
  // small, limit, over, empty, run.exe, Tool.EXE and world.assets; the link and c belong to the
  // top level.
  EXPECT_EQ(b->children.size(), 7u);
  // Parent and child refer to each other by index. Subtracting the start of the vector turns the
  // pointer from Find back into such an index.
  for (int child : b->children)
    EXPECT_EQ(tree.entries[child].parent, static_cast<int>(b - tree.entries.data()));

  struct Want {
    const char* rel;
    Class cls;
    bool extract;
    const char* engine_name;
  };
  for (const Want& w : {Want{"b/small.lua", Class::kSmall, false, "small.lua"},
                        Want{"b/limit.lua", Class::kSmall, false, "limit.lua"},
                        Want{"b/over.lua", Class::kSingle, false, "over.lua"},
                        Want{"b/empty.lua", Class::kEmpty, false, "empty.lua"},
                        Want{"b/run.exe", Class::kSingle, true, "run.exe"},
                        Want{"b/Tool.EXE", Class::kSingle, true, "Tool.EXE"},
                        Want{"b/world.assets", Class::kBlocks, false, "world.assets"},
                        Want{"link.txt", Class::kSmall, false, "link.txt"}}) {
    SCOPED_TRACE(w.rel);
    const Entry* e = Find(tree, w.rel);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cls, w.cls);
    EXPECT_EQ(e->extract, w.extract);
    EXPECT_EQ(e->engine_name(), w.engine_name);
  }
  EXPECT_EQ(Find(tree, "b/Tool.EXE")->code, pf::kCodeNoExtension);  // the real file keeps its exact name
  EXPECT_NE(Find(tree, "b/run.exe")->code, pf::kCodeNoExtension);
  // The code stands for the extension, so the stem goes without it, while engine_name() above
  // still gives "run.exe".
  EXPECT_EQ(Find(tree, "b/run.exe")->stem, "run");
}

TEST(PublishScan, RefusesWhatTheRepositoryCannotHold) {
  struct Case {
    const char* what;
    void (*make)(const TempDir&);
    const char* named;
  };
  const Case cases[] = {
      {"a link to a directory",
       [](const TempDir& d) {
         fs::create_directories(d.path() / "src/real");
         EXPECT_EQ(::symlink("real", d.file("src/alias").c_str()), 0);
       },
       "alias: a link to a directory"},
      {"a dangling link",
       [](const TempDir& d) { EXPECT_EQ(::symlink("nowhere", d.file("src/gone").c_str()), 0); }, "src/gone"},
      {"names equal but for case, extension included",
       [](const TempDir& d) {
         // Both files exist side by side only on a file system that tells case apart; elsewhere
         // the second write would replace the first and nothing would collide.
         d.Write("src/x/A.lua", "1");
         d.Write("src/x/a.LUA", "2");
       },
       "collides"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir.path() / "src");
    c.make(dir);
    SourceTree tree;
    tree.root = dir.file("src");
    std::string error;
    // No patterns and a threshold of 1 MiB: neither extraction nor blocks play a part in the
    // refusal.
    EXPECT_FALSE(ScanSource({}, 1 << 20, &tree, &error));
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

TEST(PublishScan, HashingGivesChecksumHashAndOneHashPerBlock) {
  // sodium_init gives 1 when the library is already set up and -1 on failure, so 0 and above are
  // both fine.
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  std::string blocks(2500, 'b');
  // Byte 2100 lies in the third block, 2000 to 2499, so the first two blocks stay equal to each
  // other.
  blocks[2100] = 'X';
  dir.Write("src/file.txt", "content");
  dir.Write("src/world.assets", blocks);
  dir.Write("src/empty.txt", "");
  SourceTree tree;
  tree.root = dir.file("src");
  std::string error;
  // With a threshold of 2000 only the 2500-byte file becomes a block file. The scan has to come
  // first, as HashSource works on the entries it filled in.
  ASSERT_TRUE(ScanSource({}, 2000, &tree, &error)) << error;
  ASSERT_TRUE(HashSource(1000, 3, nullptr, 0, &tree, &error)) << error;

  const Entry* file = Find(tree, "file.txt");
  EXPECT_EQ(file->crc, pf::dir_crc_update(pf::kCrcStart, "content", 7));
  EXPECT_EQ(file->hash, HashBytes(reinterpret_cast<const uint8_t*>("content"), 7));
  EXPECT_TRUE(file->block_hashes.empty());
  EXPECT_EQ(Find(tree, "empty.txt")->crc, pf::kNone);  // an empty file keeps "unknown"

  const Entry* world = Find(tree, "world.assets");
  EXPECT_EQ(world->block_size, 1000u);
  ASSERT_EQ(world->block_hashes.size(), 3u);  // 1000 + 1000 + 500
  const auto* bytes = reinterpret_cast<const uint8_t*>(blocks.data());
  // Equal content gives equal hashes: the position of a block does not enter into its hash.
  EXPECT_EQ(world->block_hashes[0], world->block_hashes[1]);
  EXPECT_EQ(world->block_hashes[2], HashBytes(bytes + 2000, 500));
  // The file's own hash covers all 2500 source bytes in one go; it is not built from the block
  // hashes.
  EXPECT_EQ(world->hash, HashBytes(bytes, blocks.size()));
}

}  // namespace
}  // namespace brimvale::tools::publish
