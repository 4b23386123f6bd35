// Reading the previous version: its files refused by name when damaged, its tree walked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/tools/publish/fixture.h"

namespace brimvale::tools::publish {
namespace {

namespace pf = brimvale::patch;

// Publishes small trees, reads them back as the previous version, and damages them to see which
// message comes out. Damage to node links is written into the loaded image in memory, while damage
// to the folder is done to the files on disk. FlipByte changes one bit in place, so the file keeps
// its length and only its content is wrong.
void FlipByte(const std::string& path, std::streamoff at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  char c = 0;
  f.get(c);
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x10));
}

using PublishPrevious = PlanFixture;

TEST_F(PublishPrevious, IndexesEveryNodeByPathAndChainTail) {
  Publish({{"a.txt", "a"}, {"d/b.lua", "b"}, {"d/e/c.png", "c"}});
  // No directory here holds two files, so no group forms and no anchor appears beside a file under
  // the same path. That is also why b.lua is in MY_STATE_NEED below and not a list member.
  std::set<std::string> paths;
  for (const PrevNode& n : index_.nodes) paths.insert(index_.PathOf(n.offset));
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "d", "d/b.lua", "d/e", "d/e/c.png"}));
  const PrevNode* d = Node("d");
  ASSERT_TRUE(d && d->is_dir);
  // The last child of "d" is its directory "e", which the scan places after its files.
  EXPECT_EQ(index_.chain_tail.at(d->offset), Node("d/e")->offset);
  EXPECT_EQ(index_.by_name.count({d->offset, "b.lua"}), 1u);
  EXPECT_EQ(Node("d/b.lua")->state, pf::MY_STATE_NEED);
}

TEST_F(PublishPrevious, ALoopInTheTreeIsDamage) {
  Publish({{"a.txt", "a"}, {"b.txt", "b"}});
  const uint32_t b = Node("b.txt")->offset;
  // Offset 0 is a real node, not an end mark, so following the links goes a, b, a and would never
  // finish without a check.
  pf::Store32(&prev_.image.tree[b + pf::item_node::kNext], 0);  // back to the first node
  PrevIndex index;
  std::string error;
  EXPECT_FALSE(IndexPrevious(prev_, &index, &error));
  EXPECT_NE(error.find("the previous item tree is damaged near offset 0"), std::string::npos) << error;
}

TEST_F(PublishPrevious, GroupsAreReadInTheirBlobsChainOrder) {
  // alone.txt sits in another directory than the three others, so exactly one group is expected.
  Publish({{"g/a.txt", "a"}, {"g/b.txt", "b"}, {"g/c.txt", "c"}, {"alone.txt", "x"}});
  std::vector<PrevGroup> groups;
  std::string error;
  ASSERT_TRUE(ReadPrevGroups(prev_, index_, &groups, &error)) << error;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].readable);
  ASSERT_NE(Anchor("g/a.txt"), nullptr);
  EXPECT_TRUE(groups[0].anchored);
  // The head is the anchor's own offset; the chain lists only the member files and leaves the
  // anchor out.
  EXPECT_EQ(groups[0].head, Anchor("g/a.txt")->offset);
  EXPECT_EQ(groups[0].chain, (std::vector<uint32_t>{Node("g/a.txt")->offset, Node("g/b.txt")->offset,
                                                    Node("g/c.txt")->offset}));
  // The anchor is no file: the name it shares leads to the member.
  EXPECT_EQ(index_.by_name.at({Node("g")->offset, "a.txt"}).size(), 1u);
  // An anchor's chain that comes back to a member is damage.
  const uint32_t c = Node("g/c.txt")->offset;
  // c was the last member. Linking it to b makes the walk a, b, c, b, which returns to a member
  // already seen.
  pf::Store32(&prev_.image.tree[c + pf::item_node::kPacked], Node("g/b.txt")->offset);
  groups.clear();
  EXPECT_FALSE(ReadPrevGroups(prev_, index_, &groups, &error));
  EXPECT_NE(error.find("the group chain of the anchor at offset " +
                       std::to_string(Anchor("g/a.txt")->offset) + " is damaged"),
            std::string::npos)
      << error;
}

TEST_F(PublishPrevious, DamagedOrForeignFoldersAreRefusedByFile) {
  Publish({{"a.txt", "a"}});
  namespace fs = std::filesystem;
  const std::string out = dir_.file("out1");
  std::string error;
  Previous prev;

  // The copy must be made before the flip, because the last step needs an intact manifest again:
  // with a bad one the load could stop there and not report main.dir.
  fs::copy_file(out + "/main.manifest", dir_.file("manifest.keep"));
  // The first byte belongs to the magic line: 'b' (0x62) becomes 'r' (0x72), so the line is no
  // longer recognised.
  FlipByte(out + "/main.manifest", 0);
  EXPECT_FALSE(LoadPrevious(out, &prev, &error));
  EXPECT_EQ(error, out + "/main.manifest: not a manifest of this publisher");

  fs::remove(out + "/main.manifest");
  EXPECT_FALSE(LoadPrevious(out, &prev, &error));
  EXPECT_EQ(error, out + "/main.manifest: missing; PREVIOUS must be a folder made by brimvale-publish");

  fs::copy_file(dir_.file("manifest.keep"), out + "/main.manifest");
  // The flip lands in the second byte after the header, so the header itself stays whole and the
  // checksum has to catch it.
  FlipByte(out + "/main.dir", pf::kDirHeaderSize + 1);
  EXPECT_FALSE(LoadPrevious(out, &prev, &error));
  EXPECT_EQ(error, out + "/main.dir: checksum mismatch");
}

}  // namespace
}  // namespace brimvale::tools::publish
