// The publisher against an independent reader of its output: every item decodes back to its
// source bytes, updates keep old nodes in place, and bad trees are refused without a trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <random>

#include "patch/repository.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "tests/tools/repo_reader.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools {
namespace {

namespace fs = std::filesystem;
namespace pf = brimvale::patch;
using testing::RepoImage;
using testing::TempDir;

// Compressible but not trivial content.
std::string Content(size_t size, unsigned seed) {
  // The generator's sequence is fixed by its seed, so the same size and seed give the same bytes
  // in every run. Tests change a file by asking for another seed.
  std::mt19937 rng(seed);
  std::string words[] = {"grass ", "stone ", "river ", "tower ", "\x01\x02", "lantern ", "ember "};
  // About four pieces in five are words, which compress well; the rest are single random bytes,
  // which may be zero or a line break, so the content has to be handled as binary.
  std::string text;
  while (text.size() < size) text += rng() % 5 ? words[rng() % 7] : std::string(1, static_cast<char>(rng()));
  // The last piece may run past the end, so the text is cut to the exact size.
  text.resize(size);
  return text;
}

// A game tree with every kind of item the publisher makes.
std::map<std::string, std::string> SampleTree() {
  std::map<std::string, std::string> files;
  // The sizes run from 100 to 100 + 39 * 97 = 3883 bytes, far below the group limit, so all 40
  // files can share a group.
  for (int i = 0; i < 40; ++i) files["data/text/t" + std::to_string(i) + ".txt"] = Content(100 + i * 97, i);
  for (int i = 0; i < 6; ++i) files["data/tex/p" + std::to_string(i) + ".png"] = Content(3000 + i, 100 + i);
  files["data/empty.lua"] = "";
  files["data/models/a/b/c/deep.mesh"] = Content(70000, 7);  // raw, above the group limit
  files["data/script.lua"] = Content(200000, 8);             // compressed, alone
  files["README"] = Content(500, 9);                         // code 37
  files["lib/libgame.so"] = Content(9000, 10);               // extract, code 37
  files["bin/Brimvale.exe"] = Content(150000, 11);           // extract
  files["bin/empty.dll"] = "";                               // extract, empty
  files["GameClient.config"] = "<config/>";                  // extract
  files["world/huge.assets"] = Content(300000 + 123, 12);    // block file
  files["world/blob.animation"] = Content(4000, 13);         // ".animation" is code 5
  return files;
}

// Only adds and overwrites: a file that is missing from the map is not removed from the directory.
// A version that drops files therefore needs a root of its own.
void WriteTree(const TempDir& dir, const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, content] : files) dir.Write(root + "/" + path, content);
  fs::create_directories(dir.path() / root / "empty_dir");
}

PublishOptions SmallBlocks(uint32_t version) {
  PublishOptions options;
  options.version = version;
  // 262144 bytes: the 300123-byte huge.assets goes out in blocks, while script.lua with its 200000
  // bytes stays a single item.
  options.block_threshold = 256 * 1024;  // block size left to the default: 64 KiB
  options.jobs = 4;
  options.level = 1;
  return options;
}

// Every live item decodes to the source file at the same path, and nothing else is live.
void ExpectMatchesSource(RepoImage& repo, const std::map<std::string, std::string>& files) {
  // The two sets of paths are compared first, so a lost file and a deleted one that is still
  // listed both show up, even before any content is decoded.
  std::set<std::string> expected, seen;
  for (const auto& [path, content] : files) expected.insert(path);
  for (const auto& [path, offset] : repo.items) seen.insert(path);
  EXPECT_EQ(seen, expected);
  for (const auto& [path, offset] : repo.items) {
    std::string bytes;
    // In a helper, ASSERT returns from the helper only; the calling test goes on with its next
    // line.
    ASSERT_TRUE(repo.Decode(offset, &bytes)) << path << ": " << repo.error;
    auto it = files.find(path);
    // A path without a source has already failed the comparison of the sets, which does not stop
    // the loop; here it only must not be looked up.
    if (it != files.end()) {
      // Compared as a bool, so a failure prints the path and not up to 300000 bytes of binary
      // content.
      EXPECT_TRUE(bytes == it->second) << path;
    }
  }
}

bool NoTempLeft(const TempDir& dir) {
  // Looks only at the entries directly in the directory, next to where the tests place their
  // outputs, and not further down.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return false;
  }
  return true;
}

TEST(PublishBuild, EveryItemDecodesToItsSource) {
  TempDir dir;
  auto files = SampleTree();
  WriteTree(dir, "src", files);
  PublishSummary summary;
  std::string error;
  ASSERT_TRUE(publish_build(dir.file("src"), dir.file("out"), SmallBlocks(0x00010001), &summary, &error))
      << error;

  RepoImage repo;
  ASSERT_TRUE(repo.Load(dir.file("out"))) << repo.error;
  EXPECT_EQ(repo.header.version, 0x00010001u);
  EXPECT_EQ(repo.header.level_count, 1u);
  ExpectMatchesSource(repo, files);

  // The empty directory is a node without children.
  bool empty_dir = false;
  for (const auto& n : repo.nodes) {
    // is_dir is tested before the first child is read, because that field exists only in a
    // directory node. The flag stays false if the node is missing, so a lost directory fails as
    // well as one with children.
    if (n.path == "empty_dir")
      empty_dir = n.is_dir && repo.u32(n.offset, pf::dir_node::kFirstChild) == pf::kNone;
  }
  EXPECT_TRUE(empty_dir);

  int groups = 0;
  for (const auto& [path, o] : repo.items) {
    SCOPED_TRACE(path);
    EXPECT_EQ(repo.u32(o, pf::item_node::kRevision), 1u);
    EXPECT_TRUE(repo.state_byte(o) & pf::MY_FLAG_REQUIRED);
    // The options name no patterns, so the defaults decide. rfind with position 0 can match only
    // at the start, which makes it a test for the prefix "bin/".
    bool extract = path == "GameClient.config" || path.rfind("bin/", 0) == 0 || path == "lib/libgame.so";
    EXPECT_EQ(bool(repo.state_byte(o) & pf::MY_FLAG_EXTRACT), extract);
    // state_byte holds the flags REQUIRED and EXTRACT beside the state; state is the value without
    // them and can be compared with a plain constant.
    uint8_t state = repo.state(o);
    // The map's [] would add an entry for an unknown path and so spoil the count of files compared
    // with the summary below. The paths were matched with the source above, so each one is found
    // here.
    if (extract || files[path].empty()) {
      EXPECT_EQ(state, pf::MY_STATE_NEED);  // never grouped
    }
    if (path.rfind("data/text/", 0) == 0) {
      // The location of a grouped item is not a place in the pack but the offset of its anchor's
      // node in the tree. The anchor is what points into the pack.
      EXPECT_EQ(state, pf::MY_STATE_LIST_MEMBER);
      // Its group's anchor: deleted, empty, named like the group's first file.
      const uint32_t anchor = repo.u32(o, pf::item_node::kLocation);
      EXPECT_EQ(repo.state(anchor), pf::MY_STATE_LIST_FIRST);
      EXPECT_TRUE(repo.deleted(anchor));
      EXPECT_EQ(repo.u32(anchor, pf::item_node::kSize), 0u);
      // The group follows name order, in which t0.txt comes before t1.txt and t10.txt.
      EXPECT_EQ(repo.Name(anchor), "t0.txt");
    }
    if (path == "world/huge.assets") {
      EXPECT_EQ(state, pf::MY_STATE_BLOCKS);
      // The item itself has no packed size. Its location is the index of its first block in the
      // block table, where the run is read further down.
      EXPECT_EQ(repo.u32(o, pf::item_node::kPacked), 0u);
    }
  }
  // Anchors are deleted nodes and so are not in repo.items; they have to be counted over all
  // nodes.
  for (const auto& n : repo.nodes) {
    if (!n.is_dir && repo.deleted(n.offset) && repo.state(n.offset) == pf::MY_STATE_LIST_FIRST) ++groups;
  }
  // The other files are too big, empty, extracted or without a small neighbour in their directory,
  // so they make no group.
  EXPECT_EQ(groups, 2);  // the text files and the pictures of their directories
  // Byte 0 of a node is its kind. With 37 the node holds the whole name; with the other codes
  // checked here the code stands for the extension.
  EXPECT_EQ(repo.node(repo.items["README"])[0], 37);
  EXPECT_EQ(repo.Name(repo.items["README"]), "README");
  EXPECT_EQ(repo.node(repo.items["lib/libgame.so"])[0], 37);
  EXPECT_EQ(repo.node(repo.items["world/blob.animation"])[0], 5);
  EXPECT_EQ(repo.node(repo.items["bin/Brimvale.exe"])[0], 27);
  // Every block to be fetched, five blocks and the end of the run.
  uint32_t first = repo.u32(repo.items["world/huge.assets"], pf::item_node::kLocation);
  // 300123 bytes make four full blocks of 65536 and a last one of 37979. They lie at first to
  // first + 4, and the record after them closes the run.
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(repo.block(first + i)[0], pf::MY_STATE_BLOCKS | pf::MY_FLAG_REQUIRED);
  EXPECT_EQ(repo.block(first + 5)[0], pf::MY_STATE_BLOCK_END);
  // Only files count; the empty directory adds a node but nothing to this number.
  EXPECT_EQ(summary.files, files.size());

  // The engine's own repository code opens the folder and walks it to the same items, with
  // paths it accepts and block runs it can follow.
  testing::ScopedChdir in_out(dir.path() / "out");
  pf::PatchClient client;
  // "main" has no directory in it, so the engine finds the files through the working directory.
  // in_out therefore has to live until the client is done.
  ASSERT_EQ(pf::client_open(&client, "main"), 0);
  EXPECT_TRUE(client.pack.valid());
  EXPECT_TRUE(client.packblock.valid());
  // Both readers must have loaded the same bytes, so offsets found by one can be used with the
  // other, as the callback below does with repo.state and repo.u32.
  EXPECT_EQ(client.tree, repo.tree);
  EXPECT_EQ(client.blocks, repo.blocks);
  std::set<std::string> walked;
  pf::WalkContext walk;
  walk.client = &client;
  walk.recursive = true;
  // Answers 1 if the path built from the node differs from the name the walk arrived with, and 2
  // if the block run cannot be followed or is not five blocks long.
  walk.callback = [&](pf::PatchClient* c, const char* name, uint32_t offset) {
    std::string path;
    if (pf::item_full_path(c, offset, &path) != 0 || path != name) return 1;
    if (repo.state(offset) == pf::MY_STATE_BLOCKS) {
      uint32_t count = 0;
      if (!pf::block_run(c, repo.u32(offset, pf::item_node::kLocation), &count) || count != 5) return 2;
    }
    // The engine joins names with a backslash. The path is turned round only after the comparison
    // with name, which has the engine's form too.
    std::replace(path.begin(), path.end(), '\\', '/');
    walked.insert(path);
    return 0;
  };
  EXPECT_EQ(pf::walk_tree(&walk, nullptr), 0);
  std::set<std::string> expected;
  for (const auto& [path, content] : files) expected.insert(path);
  EXPECT_EQ(walked, expected);
  pf::client_close(&client);
}

TEST(PublishBuild, GroupsHoldAtMost1024Items) {
  TempDir dir;
  std::map<std::string, std::string> files;
  // With the anchor counted, a group of 1024 has room for 1023 files. 1030 small files of one kind
  // in one directory therefore need exactly two groups.
  for (int i = 0; i < 1030; ++i) files["many/i" + std::to_string(i) + ".lua"] = "x" + std::to_string(i);
  WriteTree(dir, "src", files);
  PublishSummary summary;
  std::string error;
  ASSERT_TRUE(publish_build(dir.file("src"), dir.file("out"), SmallBlocks(1), &summary, &error)) << error;
  RepoImage repo;
  ASSERT_TRUE(repo.Load(dir.file("out"))) << repo.error;
  ExpectMatchesSource(repo, files);
  std::map<uint32_t, int> members;  // anchor -> members
  for (const auto& [path, o] : repo.items) {
    // Members of one group share the anchor's offset as their location, so counting by location
    // gives the size of each group.
    if (repo.state(o) == pf::MY_STATE_LIST_MEMBER) ++members[repo.u32(o, pf::item_node::kLocation)];
  }
  ASSERT_EQ(members.size(), 2u);
  // The two groups together hold every file: none was dropped or left to travel alone where one
  // group ends and the next begins. How the files are split is not fixed here.
  EXPECT_EQ(members.begin()->second + std::next(members.begin())->second, 1030);
  for (const auto& [anchor, count] : members) EXPECT_LE(count + 1, 1024);  // the anchor is one of them
}

TEST(PublishBuild, RefusesTreesTheFormatsCannotHold) {
  struct Case {
    const char* what;
    // A std::function and not a plain pointer, because the case with the long path captures
    // long_dir.
    std::function<void(const TempDir&)> make;
    const char* named;  // part of the message
  };
  // The path comes to 200 + 1 + 59 + 4 = 264 characters, above 259, while each name in it is short
  // enough for the file system.
  std::string long_dir(200, 'd');
  Case cases[] = {
      {"backslash", [](const TempDir& d) { d.Write("src/a\\b.txt", "x"); }, "a\\b.txt"},
      {"control character", [](const TempDir& d) { d.Write("src/bad\nname.txt", "x"); }, "name.txt"},
      {"invalid UTF-8", [](const TempDir& d) { d.Write("src/\xff\xfe.txt", "x"); }, ".txt"},
      {"only dots before the extension", [](const TempDir& d) { d.Write("src/d/...lua", "x"); }, "d/...lua"},
      {"path over 259 characters",
       [&](const TempDir& d) { d.Write("src/" + long_dir + "/" + std::string(59, 'f') + ".txt", "x"); },
       "fff.txt"},
      {"names equal but for case",
       [](const TempDir& d) {
         // The files inside have different names, so the clash can only come from the directories.
         // It takes a file system that tells case apart to create both.
         d.Write("src/Data/a.txt", "x");
         d.Write("src/data/b.txt", "y");
       },
       "data"},
      {"empty source", [](const TempDir& d) { fs::create_directories(d.path() / "src"); },
       "nothing to publish"},
      {"tree over 2048000 bytes",
       [](const TempDir& d) {
         fs::create_directories(d.path() / "src/many");
         // 8400 names of 5 + 190 characters are already 1638000 bytes; the fixed part of each node
         // takes the sum past 2048000.
         for (int i = 0; i < 8400; ++i) {
           char name[16];
           std::snprintf(name, sizeof name, "%05d", i);
           std::ofstream((d.path() / "src/many" / (std::string(name) + std::string(190, 'n'))).string());
         }
       },
       "2048000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a directory of its own, so the checks for a leftover output or temporary name
    // see only this run.
    TempDir dir;
    c.make(dir);
    PublishSummary summary;
    std::string error;
    EXPECT_FALSE(publish_build(dir.file("src"), dir.file("out"), SmallBlocks(1), &summary, &error));
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
    // A refused build leaves neither the output nor a half-written temporary next to it.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
    EXPECT_TRUE(NoTempLeft(dir));
  }
}

TEST(PublishBuild, RefusesAnExistingOutputAndOneInsideTheSource) {
  TempDir dir;
  dir.Write("src/a.txt", "x");
  fs::create_directories(dir.path() / "out");
  PublishSummary summary;
  std::string error;
  // The output directory is empty here: that it exists is enough for the refusal, whatever it
  // holds.
  EXPECT_FALSE(publish_build(dir.file("src"), dir.file("out"), SmallBlocks(1), &summary, &error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  // An output below the source would itself be part of the tree being published.
  EXPECT_FALSE(publish_build(dir.file("src"), dir.file("src/out"), SmallBlocks(1), &summary, &error));
  EXPECT_NE(error.find("inside the source"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir.path() / "src/out"));
}

TEST(PublishVersion, ParsesHexAndDecimal) {
  uint32_t v = 0;
  // The same version in both notations: 6 * 16777216 + 2 * 65536 + 5 = 100794373.
  EXPECT_TRUE(parse_version("0x06020005", &v));
  EXPECT_EQ(v, 0x06020005u);
  EXPECT_TRUE(parse_version("100794373", &v));
  EXPECT_EQ(v, 100794373u);
  // 0x100000000 and 4294967296 are the same number, one more than 32 bits can hold. "0x" has no
  // digits after the prefix, and "12a" has a hex digit without one.
  for (const char* bad : {"", "0x", "-1", "0x100000000", "12a", "4294967296"})
    EXPECT_FALSE(parse_version(bad, &v)) << bad;
}

// The previous tree's nodes at their offsets: kind and name unchanged.
void ExpectOldNodesInPlace(const RepoImage& before, const RepoImage& after) {
  // The tree can grow but not shrink: deleted nodes stay where they are, so an offset keeps its
  // meaning from one version to the next.
  EXPECT_GE(after.header.tree_size, before.header.tree_size);
  // The stamp changes when data moves within the pack, so it tells whether differing pack
  // positions are allowed below.
  const bool repacked = after.header.pack_layout_stamp != before.header.pack_layout_stamp;
  for (const auto& n : before.nodes) {
    // A real file's placeholder keeps its path but takes a data-file kind: 37 becomes 40.
    const bool placeholder = !before.deleted(n.offset) && after.deleted(n.offset) &&
                             before.tree[n.offset] == pf::kCodeNoExtension &&
                             after.tree[n.offset] == pf::kExtensionCodes;
    if (!placeholder) {
      EXPECT_EQ(after.tree[n.offset], before.tree[n.offset]) << n.path;
    }
    EXPECT_EQ(after.Name(n.offset), before.Name(n.offset)) << n.path;
    // A directory has other fields than an item, and an item with a new revision may differ in all
    // that follows, so neither is compared further.
    if (n.is_dir ||
        after.u32(n.offset, pf::item_node::kRevision) != before.u32(n.offset, pf::item_node::kRevision)) {
      continue;
    }
    // Same revision: the engine keeps its installed node, so nothing that decides what it
    // holds may differ; only a repack moves pending items in the pack.
    SCOPED_TRACE(n.path);
    EXPECT_EQ(after.state_byte(n.offset), before.state_byte(n.offset));
    EXPECT_EQ(after.deleted(n.offset), before.deleted(n.offset));
    uint8_t state = before.state(n.offset);
    // Only these two states hold a place in the pack. A group member's location and packed size
    // are node offsets, of its anchor and of the next member, and so must stay the same even after
    // a repack.
    bool moves = repacked && (state == pf::MY_STATE_NEED || state == pf::MY_STATE_LIST_FIRST);
    // A block item's location is an index into the block table and not a pack position, so it is
    // left out here.
    if (!moves && state != pf::MY_STATE_BLOCKS) {
      EXPECT_EQ(after.u32(n.offset, pf::item_node::kLocation),
                before.u32(n.offset, pf::item_node::kLocation));
      EXPECT_EQ(after.u32(n.offset, pf::item_node::kPacked), before.u32(n.offset, pf::item_node::kPacked));
    }
  }
}

// Each test starts with the sample tree published as version 0x00010001 in out1 and loaded into
// v1_. MakeV2 derives the next source from it, and the test then updates out1 to a new directory.
// summary_ is shared by all these runs, so it has to be read right after the one it is meant for.
class PublishUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = SampleTree();
    WriteTree(dir_, "v1", files_);
    std::string error;
    // A fatal failure in SetUp keeps the test's body from running, so the tests can count on a
    // loaded v1_.
    ASSERT_TRUE(publish_build(dir_.file("v1"), dir_.file("out1"), SmallBlocks(0x00010001), &summary_, &error))
        << error;
    ASSERT_TRUE(v1_.Load(dir_.file("out1"))) << v1_.error;
  }
  // The source of version 2: v1 with the given changes (empty content = remove).
  void MakeV2(const std::map<std::string, std::optional<std::string>>& changes) {
    files2_ = files_;
    for (const auto& [path, content] : changes) {
      // What removes a file is a missing value, std::nullopt. An empty string is a value and
      // leaves the file in place with no content.
      if (content) {
        files2_[path] = *content;
      } else {
        files2_.erase(path);
      }
    }
    WriteTree(dir_, "v2", files2_);
  }

  TempDir dir_;
  std::map<std::string, std::string> files_, files2_;
  PublishSummary summary_;
  RepoImage v1_;
};

TEST_F(PublishUpdate, SmallChangeKeepsOldNodesAndLinksNewOnes) {
  // As long as before but from another seed, so the size cannot give the change away; only the
  // content can.
  MakeV2({{"data/script.lua", Content(200000, 99)},  // changed, alone
          {"data/text/t3.txt", Content(400, 98)},    // changed member: moves to a new node
          {"data/tex/p9.png", Content(100, 97)},     // new file in an old directory
          {"new/dir/n1.txt", "one"},                 // new directories
          {"new/dir/n2.txt", "two"},
          {"README", std::nullopt},            // removed
          {"lib/libgame.so", std::nullopt}});  // removed with its directory
  fs::remove_all(dir_.path() / "v2/lib");
  std::string error;
  ASSERT_TRUE(publish_update(dir_.file("out1"), dir_.file("v2"), dir_.file("out2"), SmallBlocks(0x00010002),
                             &summary_, &error))
      << error;
  RepoImage v2;
  ASSERT_TRUE(v2.Load(dir_.file("out2"))) << v2.error;
  ExpectOldNodesInPlace(v1_, v2);
  ExpectMatchesSource(v2, files2_);
  // 0x00010002 has the same upper half as 0x00010001, so the update is a small one. The block file
  // test goes to 0x00020001 for a big one.
  EXPECT_FALSE(summary_.big_change);
  EXPECT_EQ(v2.header.pack_layout_stamp, v1_.header.pack_layout_stamp);
  // The old pack must be the exact beginning of the new one: nodes that stayed as they were still
  // point into it, so new data may only be added behind it.
  EXPECT_EQ(v2.pack.compare(0, v1_.pack.size(), v1_.pack), 0) << "old packed data moved";
  EXPECT_EQ(v2.blocks, v1_.blocks);  // a small change keeps the block table

  auto revision = [](const RepoImage& r, uint32_t o) { return r.u32(o, pf::item_node::kRevision); };
  uint32_t t3 = v1_.items["data/text/t3.txt"];
  // The branch for t3.txt below means something only if the file really was in a group; this fails
  // first if the sample tree stops providing that.
  ASSERT_EQ(v1_.state(t3), pf::MY_STATE_LIST_MEMBER);
  for (const auto& [path, o] : v1_.items) {
    SCOPED_TRACE(path);
    if (path == "README" || path == "lib/libgame.so") {
      EXPECT_TRUE(v2.deleted(o));
      EXPECT_EQ(revision(v2, o), 2u);
    } else if (path == "data/script.lua") {
      EXPECT_EQ(revision(v2, o), 2u);
      // A file that travels alone is rewritten in its own node, so it keeps its offset and only
      // its revision goes up.
      EXPECT_EQ(v2.items[path], o);
    } else if (path == "data/text/t3.txt") {
      // Its group stays as it was; the old node stays in the chain as a deleted placeholder
      // of the same size and link, and the new content comes in a new node.
      EXPECT_TRUE(v2.deleted(o));
      EXPECT_EQ(revision(v2, o), 2u);
      EXPECT_EQ(v2.state_byte(o), pf::MY_STATE_DONE);
      EXPECT_EQ(std::memcmp(v2.node(o) + pf::item_node::kSize, v1_.node(o) + pf::item_node::kSize, 4), 0);
      EXPECT_EQ(std::memcmp(v2.node(o) + pf::item_node::kPacked, v1_.node(o) + pf::item_node::kPacked, 4), 0);
      // An offset at or above the old tree's size means a node added behind the old tree.
      EXPECT_GE(v2.items[path], v1_.header.tree_size);
      // Revisions are counted per node, so the new node starts at 1 although the file itself is
      // older.
      EXPECT_EQ(revision(v2, v2.items[path]), 1u);
    } else {
      // Unchanged: the very same node, except for a link to a new sibling.
      EXPECT_EQ(v2.items[path], o);
      // Bytes 9 to 50 must be equal. The link to the next node is outside this range, as it does
      // change for the last old node of a directory that gets new ones.
      EXPECT_EQ(std::memcmp(v2.node(o) + 9, v1_.node(o) + 9, 42), 0);
    }
  }
  for (const char* path : {"data/tex/p9.png", "new/dir/n1.txt", "new/dir/n2.txt"}) {
    ASSERT_TRUE(v2.items.count(path)) << path;
    EXPECT_GE(v2.items[path], v1_.header.tree_size) << path;
    EXPECT_EQ(revision(v2, v2.items[path]), 1u) << path;
  }
  // The removed directory is marked too.
  for (const auto& n : v2.nodes) {
    if (n.path == "lib") {
      EXPECT_TRUE(v2.deleted(n.offset));
    }
  }

  // A third version brings back a removed file at its old node.
  files2_["README"] = "back again";
  // The third source is written in full under its own root, so what is left out of files2_ is
  // absent from it as well.
  WriteTree(dir_, "v3", files2_);
  ASSERT_TRUE(publish_update(dir_.file("out2"), dir_.file("v3"), dir_.file("out3"), SmallBlocks(0x00010003),
                             &summary_, &error))
      << error;
  RepoImage v3;
  ASSERT_TRUE(v3.Load(dir_.file("out3"))) << v3.error;
  ExpectOldNodesInPlace(v2, v3);
  EXPECT_EQ(v3.items["README"], v1_.items["README"]);
  // 1 when first published, 2 when deleted in version 2, 3 for its return. The count goes on, so
  // an engine that holds the deleted node sees a newer one.
  EXPECT_EQ(revision(v3, v3.items["README"]), 3u);
  ExpectMatchesSource(v3, files2_);
}

TEST_F(PublishUpdate, BlockFileChangeNeedsABigChangeAndMarksExactlyTheChangedBlocks) {
  // The flipped bits leave the length at 300123, so old and new file have five blocks each and can
  // be compared block by block.
  std::string huge = files_["world/huge.assets"];
  huge[70000] ^= 0x55;   // block 1 of 64 KiB blocks
  huge[200000] ^= 0x55;  // block 3
  MakeV2({{"world/huge.assets", huge}});
  std::string error;
  EXPECT_FALSE(publish_update(dir_.file("out1"), dir_.file("v2"), dir_.file("out2"), SmallBlocks(0x00010002),
                              &summary_, &error));
  EXPECT_NE(error.find("world/huge.assets"), std::string::npos) << error;
  EXPECT_NE(error.find("big version change"), std::string::npos) << error;
  // The refused update must not leave its output behind: the next call uses the same path, and an
  // existing output is refused.
  EXPECT_FALSE(fs::exists(dir_.path() / "out2"));

  ASSERT_TRUE(publish_update(dir_.file("out1"), dir_.file("v2"), dir_.file("out2"), SmallBlocks(0x00020001),
                             &summary_, &error))
      << error;
  RepoImage v2;
  ASSERT_TRUE(v2.Load(dir_.file("out2"))) << v2.error;
  EXPECT_TRUE(summary_.big_change);
  ExpectOldNodesInPlace(v1_, v2);
  ExpectMatchesSource(v2, files2_);
  // A big change also only appends to the block data, which is why unchanged blocks can keep their
  // old locations.
  EXPECT_EQ(v2.packblock.compare(0, v1_.packblock.size(), v1_.packblock), 0);
  uint32_t item = v2.items["world/huge.assets"];
  // Each version's run is read through its own item, since the run may start at another index in
  // the new block table.
  uint32_t first = v2.u32(item, pf::item_node::kLocation);
  uint32_t old_first = v1_.u32(item, pf::item_node::kLocation);
  for (uint32_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    bool changed = k == 1 || k == 3;
    // An unchanged block is marked as done and is not fetched again; in the first build all five
    // were marked to be fetched.
    EXPECT_EQ(v2.block(first + k)[0],
              (changed ? pf::MY_STATE_BLOCKS : pf::MY_STATE_DONE) | pf::MY_FLAG_REQUIRED);
    // The location is the 32-bit value at byte 9 of a block's record.
    uint32_t location = pf::Load32(v2.block(first + k) + 9),
             old_location = pf::Load32(v1_.block(old_first + k) + 9);
    if (changed) {
      EXPECT_GE(location, v1_.packblock.size());  // appended
    } else {
      EXPECT_EQ(location, old_location);
    }
  }
  // Only blocks 1 and 3 are packed; the other three are taken over as they are.
  EXPECT_EQ(summary_.blocks_packed, 2u);
}

TEST_F(PublishUpdate, RepackKeepsOnlyServedDataAndChangesTheLayoutStamp) {
  // script.lua travels alone, so its new version leaves the old blob in the pack with no node
  // pointing to it. That is what the repack can drop.
  MakeV2({{"data/script.lua", Content(200000, 50)}, {"data/text/t1.txt", Content(300, 51)}});
  std::string error;
  ASSERT_TRUE(publish_update(dir_.file("out1"), dir_.file("v2"), dir_.file("out2"), SmallBlocks(0x00010002),
                             &summary_, &error))
      << error;
  // The repack is an update from the same source v2 under a higher version, so no content differs
  // and any change comes from moving data.
  PublishOptions repack = SmallBlocks(0x00010003);
  repack.repack = true;
  ASSERT_TRUE(
      publish_update(dir_.file("out2"), dir_.file("v2"), dir_.file("out3"), repack, &summary_, &error))
      << error;
  RepoImage v2, v3;
  ASSERT_TRUE(v2.Load(dir_.file("out2"))) << v2.error;
  ASSERT_TRUE(v3.Load(dir_.file("out3"))) << v3.error;
  EXPECT_NE(v3.header.pack_layout_stamp, v2.header.pack_layout_stamp);
  // The pack gets smaller without the old blob of script.lua, although it still serves every file
  // of version 2.
  EXPECT_LT(v3.pack.size(), v2.pack.size());
  EXPECT_EQ(v3.packblock, v2.packblock);  // blocks never move
  ExpectOldNodesInPlace(v2, v3);
  ExpectMatchesSource(v3, files2_);
  // Moving data is no change of content: with a higher revision, engines would take unchanged
  // items for new ones.
  for (const auto& [path, o] : v2.items)
    EXPECT_EQ(v3.u32(o, pf::item_node::kRevision), v2.u32(o, pf::item_node::kRevision)) << path;
}

TEST(PublishUpdateKinds, AFileThatBecomesADirectoryAndBackGetsNewNodes) {
  TempDir dir;
  // x is a file, then a directory, then a file again. An item node and a directory node have
  // different fields, so one cannot be turned into the other in place.
  dir.Write("v1/x", "file");
  dir.Write("v1/keep.txt", "keep");
  dir.Write("v2/x/inner.txt", "inside");
  dir.Write("v2/keep.txt", "keep");
  dir.Write("v3/x", "file again");
  dir.Write("v3/keep.txt", "keep");
  PublishSummary summary;
  std::string error;
  ASSERT_TRUE(publish_build(dir.file("v1"), dir.file("out1"), SmallBlocks(0x10001), &summary, &error))
      << error;
  ASSERT_TRUE(publish_update(dir.file("out1"), dir.file("v2"), dir.file("out2"), SmallBlocks(0x10002),
                             &summary, &error))
      << error;
  ASSERT_TRUE(publish_update(dir.file("out2"), dir.file("v3"), dir.file("out3"), SmallBlocks(0x10003),
                             &summary, &error))
      << error;
  RepoImage v1, v2, v3;
  ASSERT_TRUE(v1.Load(dir.file("out1")) && v2.Load(dir.file("out2")) && v3.Load(dir.file("out3")));
  ExpectOldNodesInPlace(v1, v2);
  ExpectOldNodesInPlace(v2, v3);
  ExpectMatchesSource(v2, {{"x/inner.txt", "inside"}, {"keep.txt", "keep"}});
  ExpectMatchesSource(v3, {{"x", "file again"}, {"keep.txt", "keep"}});
  // The item node of x is deleted while a directory node with the same path is live, so a path
  // alone does not identify a node.
  EXPECT_TRUE(v2.deleted(v1.items["x"]));
  EXPECT_EQ(v3.items["x"], v1.items["x"]);  // the old item node comes back to life
}

// The extract patterns travel with the published version: an update without --extract keeps
// the previous ones, and other patterns are taken with a new revision for every item they flip.
TEST(PublishUpdateExtract, PatternsCarryOverAndAChangedFlagIsANewRevision) {
  TempDir dir;
  auto files = SampleTree();
  WriteTree(dir, "src", files);
  const std::set<std::string> custom1 = {"data/empty.lua", "data/script.lua", "bin/Brimvale.exe",
                                         "bin/empty.dll"};
  std::set<std::string> custom2 = {"GameClient.config"};
  // The six pictures were members of a group until these patterns come in, so they cover the flip
  // of a grouped item.
  for (int i = 0; i < 6; ++i) custom2.insert("data/tex/p" + std::to_string(i) + ".png");
  const std::set<std::string> defaults = {"lib/libgame.so", "bin/Brimvale.exe", "bin/empty.dll",
                                          "GameClient.config"};
  struct Step {
    const char* what;
    std::vector<std::string> patterns;  // --extract given
    // The paths that must carry the extract flag after this step; all others must not.
    const std::set<std::string>* extracted;
    bool old_manifest = false;  // the previous manifest predates stored patterns
  };
  const Step steps[] = {
      {"build with own patterns", {"*.lua", "bin/*"}, &custom1},
      {"update without patterns keeps them", {}, &custom1},
      {"update with other patterns", {"*.png", "GameClient.config"}, &custom2},
      {"the latest patterns carry over", {}, &custom2},
      {"a manifest without patterns means the defaults", {}, &defaults, true},
  };
  // The revision expected for each path. It is carried from step to step and changed only where an
  // item flips.
  std::map<std::string, uint32_t> revisions;
  for (const auto& [path, content] : files) revisions[path] = 1;
  const std::set<std::string>* before = nullptr;
  RepoImage previous;
  for (size_t k = 0; k < std::size(steps); ++k) {
    const Step& step = steps[k];
    SCOPED_TRACE(step.what);
    // At k = 0 the subtraction wraps round to the largest size_t. The name made from it is not
    // used then, as the first step builds and has no old manifest to edit.
    std::string prev_out = dir.file("out" + std::to_string(k - 1)), out = dir.file("out" + std::to_string(k));
    if (step.old_manifest) {
      std::ifstream in(prev_out + "/main.manifest");
      std::string line, kept;
      while (std::getline(in, line)) {
        // Drops the stored patterns and keeps every other line, which leaves a manifest that does
        // not name any.
        if (line.rfind("extract ", 0) != 0) kept += line + "\n";
      }
      // The same file is written next, and opening it for output empties it, so reading has to be
      // finished by now.
      in.close();
      // The stream is a temporary that is closed at the end of the statement, so the file is
      // complete before the update reads it.
      std::ofstream(prev_out + "/main.manifest") << kept;
    }
    PublishOptions options = SmallBlocks(0x00010001 + static_cast<uint32_t>(k));
    options.extract_patterns = step.patterns;
    PublishSummary summary;
    std::string error;
    // Every step publishes the same source, so the extract flags are the only thing that can
    // change an item.
    bool ok = k == 0 ? publish_build(dir.file("src"), out, options, &summary, &error)
                     : publish_update(prev_out, dir.file("src"), out, options, &summary, &error);
    ASSERT_TRUE(ok) << error;
    RepoImage repo;
    ASSERT_TRUE(repo.Load(out)) << repo.error;
    ExpectMatchesSource(repo, files);
    if (k > 0) ExpectOldNodesInPlace(previous, repo);
    // A flipped item is changed: one of a group gets a new node (its old one stays in the
    // group's chain), any other a new revision. Its group's other members stay as they were.
    auto flips = [&](const std::string& path) {
      // before is still null at the first step, where nothing can flip.
      return before && (step.extracted->count(path) > 0) != (before->count(path) > 0);
    };
    uint64_t changed = 0;
    for (const auto& [path, o] : repo.items) {
      SCOPED_TRACE(path);
      if (flips(path)) {
        const uint32_t old = previous.items.at(path);
        // The state in the previous version decides. In the third step script.lua, which was
        // alone, stays in its node and goes to revision 2, while p0.png, a group member, gets a
        // new node at revision 1.
        const bool grouped = previous.state(old) == pf::MY_STATE_LIST_MEMBER;
        EXPECT_EQ(o != old, grouped);
        revisions[path] = grouped ? 1 : revisions[path] + 1;
        ++changed;
      }
      EXPECT_EQ(bool(repo.state_byte(o) & pf::MY_FLAG_EXTRACT), step.extracted->count(path) > 0);
      EXPECT_EQ(repo.u32(o, pf::item_node::kRevision), revisions[path]);
    }
    if (k > 0) {
      // 11 in the third step, where four files lose the flag and seven gain it, 9 in the last one,
      // and 0 where the patterns carry over.
      EXPECT_EQ(summary.changed_items, changed);
    }
    before = step.extracted;
    // repo is moved from here, so this has to come after all checks; the next step compares with
    // it and updates its output.
    previous = std::move(repo);
  }
}

// A group's anchor: the deleted head at the path of the group's first file.
uint32_t AnchorAt(const RepoImage& repo, const std::string& path) {
  // A live file can have the same path as the anchor, so the path is not enough: the node must
  // also be a deleted item that heads a group. Without one the result is kNone.
  for (const auto& n : repo.nodes) {
    if (n.path == path && !n.is_dir && repo.deleted(n.offset) &&
        repo.state(n.offset) == pf::MY_STATE_LIST_FIRST)
      return n.offset;
  }
  return pf::kNone;
}

// A group all of whose files have left is given up (a plain deleted item, so fresh installs no
// longer fetch its blob), but only once no file that stays as it is has its anchor's path: an
// upgrade removes the real file at that path.
TEST(PublishUpdateGroups, AGroupWithoutFilesIsGivenUpOnceItsPathIsFree) {
  TempDir dir;
  using Files = std::map<std::string, std::string>;
  const std::vector<std::pair<const char*, Files>> versions = {
      {"both in a group", {{"g/a", "a1"}, {"g/b", "b1"}}},
      {"the first changed: alone in a new node", {{"g/a", "a2"}, {"g/b", "b1"}}},
      {"the other changed: the new a keeps the path", {{"g/a", "a2"}, {"g/b", "b3"}}},
      {"the new a changed: given up", {{"g/a", "a4"}, {"g/b", "b3"}}},
  };
  // In the second version g/b still needs the group. In the third no file does, but the new g/a is
  // unchanged and has the anchor's path, so the anchor stays. In the fourth g/a changes too, and
  // the anchor can go.
  const bool in_use[] = {true, true, true, false};
  uint32_t anchor = pf::kNone, revision = 0;
  for (size_t k = 0; k < versions.size(); ++k) {
    SCOPED_TRACE(versions[k].first);
    const std::string src = "src" + std::to_string(k), out = dir.file("out" + std::to_string(k));
    for (const auto& [path, content] : versions[k].second) dir.Write(src + "/" + path, content);
    PublishSummary summary;
    std::string error;
    const PublishOptions options = SmallBlocks(0x00010001 + static_cast<uint32_t>(k));
    ASSERT_TRUE(k == 0 ? publish_build(dir.file(src), out, options, &summary, &error)
                       : publish_update(dir.file("out" + std::to_string(k - 1)), dir.file(src), out, options,
                                        &summary, &error))
        << error;
    RepoImage repo;
    ASSERT_TRUE(repo.Load(out)) << repo.error;
    ExpectMatchesSource(repo, versions[k].second);
    // Looked up once and then followed by its offset, which updates keep. Once the group is given
    // up, the node no longer has the state that AnchorAt searches for.
    if (k == 0) anchor = AnchorAt(repo, "g/a");
    ASSERT_NE(anchor, pf::kNone);
    // An anchor is deleted both in use and given up, so this flag does not tell the two apart; the
    // state and the packed size do.
    EXPECT_TRUE(repo.deleted(anchor));
    const uint32_t now = repo.u32(anchor, pf::item_node::kRevision);
    if (in_use[k]) {
      EXPECT_EQ(repo.state(anchor), pf::MY_STATE_LIST_FIRST);
      // More than the header: the blob still holds content.
      EXPECT_GT(repo.u32(anchor, pf::item_node::kPacked), pf::kGroupHeaderSize);
      if (k > 0) {
        EXPECT_EQ(now, revision);
      }
    } else {
      EXPECT_EQ(repo.state_byte(anchor), pf::MY_STATE_DONE);
      EXPECT_EQ(repo.u32(anchor, pf::item_node::kPacked), 0u);
      // One step up from the last version, so that engines which know the anchor take over its new
      // state.
      EXPECT_EQ(now, revision + 1);
    }
    revision = now;
  }
}

TEST_F(PublishUpdate, RefusesAVersionThatIsNotNewer) {
  // The source is the same, and so is the version below: an equal version is refused just like a
  // lower one.
  MakeV2({});
  std::string error;
  EXPECT_FALSE(publish_update(dir_.file("out1"), dir_.file("v2"), dir_.file("out2"), SmallBlocks(0x00010001),
                              &summary_, &error));
  EXPECT_NE(error.find("not above"), std::string::npos) << error;
}

// The command line as the maker runs it.
int RunPublish(const std::vector<std::string>& args, std::string* output) {
  std::string command = testing::BuildDir() + "/tools/publish/brimvale-publish";
  for (const auto& a : args) command += " '" + a + "'";
  // Error messages go to standard error; joining the two streams lets the tests look for them in
  // output.
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  // Emptied on every call, so a test can use one string for several runs and find only the latest
  // text in it.
  output->clear();
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  int status = ::pclose(pipe);
  // -1 means the command did not end with an exit code, so it cannot be mistaken for 1 or 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PublishCommandLine, BuildsUpdatesAndRefuses) {
  TempDir dir;
  dir.Write("src/a.txt", "alpha");
  dir.Write("src/b.xml", "<b/>");
  std::string output;
  EXPECT_EQ(RunPublish({"build", dir.file("src"), dir.file("out1"), "--release", "0x00010001"}, &output), 0)
      << output;
  EXPECT_NE(output.find("published version 0x00010001"), std::string::npos) << output;
  dir.Write("src/c.txt", "gamma");
  // 65538 is 0x00010002 in decimal, as the header shows below, and so is above the version of
  // out1.
  EXPECT_EQ(RunPublish({"update", dir.file("out1"), dir.file("src"), dir.file("out2"), "--release", "65538",
                        "--jobs", "2", "--level", "9"},
                       &output),
            0)
      << output;
  RepoImage repo;
  ASSERT_TRUE(repo.Load(dir.file("out2"))) << repo.error;
  EXPECT_EQ(repo.header.version, 0x00010002u);
  // a.txt and b.xml from the build and c.txt, written between the two runs.
  EXPECT_EQ(repo.items.size(), 3u);

  // Exit code 2 stands for a wrong command line, here a missing version and then a level out of
  // range; 1 stands for a run that was started and refused.
  EXPECT_EQ(RunPublish({"build", dir.file("src"), dir.file("out3")}, &output), 2);  // no version
  EXPECT_EQ(
      RunPublish({"build", dir.file("src"), dir.file("out3"), "--release", "0x1", "--level", "12"}, &output),
      2);
  EXPECT_EQ(RunPublish({"build", dir.file("src"), dir.file("out1"), "--release", "0x1"}, &output), 1);
  EXPECT_NE(output.find("already exists"), std::string::npos) << output;
  // A fresh install of version 0 would look like no version at all.
  for (const char* zero : {"0", "0x00000000"}) {
    // Zero can be parsed, so it gets past the command line and is refused as a run, with 1 and not
    // 2.
    EXPECT_EQ(RunPublish({"build", dir.file("src"), dir.file("out3"), "--release", zero}, &output), 1)
        << zero;
    EXPECT_NE(output.find("version 0 cannot be published"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(dir.path() / "out3"));
  }
}

// A signal after the final rename: OUT is complete and in place, and the message says so.
TEST(PublishCommandLine, AnInterruptAfterTheRenameSaysOutWasPublished) {
  TempDir dir;
  dir.Write("src/a.txt", "alpha");
  // Standard output is a full pipe, so the run stops at its summary, after the rename.
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ::fcntl(out_pipe[1], F_SETFL, O_NONBLOCK);
  std::string filler(4096, 'x');
  // The write end does not block while it is filled, so the loop ends when a write fails on the
  // full pipe. That flag belongs to the open file, which the child will share; it is cleared
  // afterwards, so the child waits in its write instead of getting an error.
  while (::write(out_pipe[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(out_pipe[1], F_SETFL, 0);
  std::string binary = testing::BuildDir() + "/tools/publish/brimvale-publish";
  std::string src = dir.file("src"), out = dir.file("out"), err = dir.file("stderr.txt");
  std::vector<std::string> args = {binary, "build", src, out, "--release", "1", "--level", "1"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change until the child is
  // started. The list ends with a null pointer, as posix_spawn requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // Standard error goes to a file, since standard output is blocked and the message has to be read
  // after the end of the run.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);  // a shell may have it ignored
  // The set of signals given above takes effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // OUT gets its name by the final rename, so its appearance shows that the rename is done. The
  // child cannot end normally meanwhile, as it is held up by the full pipe.
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Not fatal, so that even after a timeout the child is still signalled and waited for.
  EXPECT_TRUE(fs::exists(out));
  ::kill(pid, SIGINT);
  int status = 0;
  // The read end stays open until the child is gone. Closing it earlier would make the blocked
  // write fail with a broken pipe, and the end would no longer be due to the interrupt.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out_pipe[0]);
  // A regular exit with 130: the program handled the signal and ended by itself, instead of being
  // killed by it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
  std::ifstream in(err);
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(message.find("interrupted; " + out + " was already published"), std::string::npos) << message;
  EXPECT_EQ(message.find("nothing was published"), std::string::npos) << message;
  RepoImage repo;
  ASSERT_TRUE(repo.Load(out)) << repo.error;
  // The interrupted run left a complete repository, not just a directory with the right name.
  ExpectMatchesSource(repo, {{"a.txt", "alpha"}});
  EXPECT_TRUE(NoTempLeft(dir));
}

}  // namespace
}  // namespace brimvale::tools
