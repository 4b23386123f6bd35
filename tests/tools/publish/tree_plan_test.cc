// The new item tree: new nodes behind the old ones and linked into their chains, deletions
// flagged, rewritten nodes pointing where the pack holds them.
#include <gtest/gtest.h>

#include "tests/tools/publish/fixture.h"
#include "tools/publish/group_plan.h"
#include "tools/publish/tree_plan.h"

namespace brimvale::tools::publish {
namespace {

namespace pf = brimvale::patch;

using PublishTreePlan = PlanFixture;

uint32_t NextOf(const TreeImage& image, uint32_t offset) {
  return pf::Load32(&image.bytes[offset + pf::item_node::kNext]);
}

TEST_F(PublishTreePlan, NewNodesGoBehindTheOldTreeAndJoinTheEndOfTheirChain) {
  Publish({{"d/a.txt", "a"}, {"z.txt", "z"}});
  Next({{"d/a.txt", "a"}, {"d/b.txt", "b"}, {"z.txt", "z"}, {"n/c.txt", "c"}});
  TreeImage image = TreeImage::Of(prev_);
  // Kept before LayoutNewNodes raises image.size, as the first new node must start exactly here.
  const uint32_t old_size = image.size;
  std::string error;
  ASSERT_TRUE(LayoutNewNodes(&index_, &tree_, &image, &error)) << error;
  // Old nodes keep their offsets; new ones follow in scan order: top level first.
  EXPECT_EQ(At("n").offset, old_size);
  EXPECT_GT(At("d/b.txt").offset, At("n").offset);
  EXPECT_GT(At("n/c.txt").offset, At("d/b.txt").offset);
  // "n/c.txt" is the last node. Its name takes one byte, for "c", because the extension is not
  // stored with it.
  EXPECT_EQ(image.size, At("n/c.txt").offset + pf::item_node::kFixedSize + 1);
  // "n" after the last top-level node, "d/b.txt" after "d/a.txt", "n/c.txt" first in "n".
  EXPECT_EQ(NextOf(image, index_.chain_tail.at(pf::kNone)), At("n").offset);
  EXPECT_EQ(NextOf(image, At("d/a.txt").offset), At("d/b.txt").offset);
  // A new directory has no older child to link from, so its first file hangs on the directory node
  // itself.
  EXPECT_EQ(pf::Load32(&image.bytes[At("n").offset + pf::dir_node::kFirstChild]), At("n/c.txt").offset);
  EXPECT_EQ(pf::Load32(&image.bytes[At("n/c.txt").offset + pf::item_node::kParent]), At("n").offset);
  EXPECT_EQ(NextOf(image, At("n/c.txt").offset), pf::kNone);
}

TEST_F(PublishTreePlan, AFullTreeAreaIsRefused) {
  Publish({{"a.txt", "a"}});
  Next({{"a.txt", "a"}, {"b.txt", "b"}});
  TreeImage image = TreeImage::Of(prev_);
  // Setting the size by hand brings the image to its limit without a tree of that many files.
  image.size = pf::kTreeAreaSize - pf::item_node::kFixedSize;  // one byte short for "b"
  std::string error;
  EXPECT_FALSE(LayoutNewNodes(&index_, &tree_, &image, &error));
  EXPECT_NE(error.find("b.txt: the item tree would grow beyond 2048000 bytes"), std::string::npos) << error;
}

TEST_F(PublishTreePlan, DeletedItemsGetANewRevisionAndPointAtNothing) {
  Publish({{"d/gone.txt", "g"}, {"kept.txt", "k"}});
  Next({{"kept.txt", "k"}});
  TreeImage image = TreeImage::Of(prev_);
  PublishSummary summary;
  // MarkDeletions is not given the new source, so what it knows of missing files comes through
  // index_; Next has to run first.
  MarkDeletions(index_, &image, &summary);
  // The directory "d" is flagged too, as checked below, but the count covers just the one file.
  EXPECT_EQ(summary.deleted_items, 1u);
  const uint8_t* gone = &image.bytes[Node("d/gone.txt")->offset];
  EXPECT_TRUE(gone[pf::item_node::kFlags] & pf::MY_FLAG_DELETED);
  EXPECT_EQ(gone[pf::item_node::kState], pf::MY_STATE_DONE);
  // The file was published at revision 1, and its deletion counts as a change like any other.
  EXPECT_EQ(pf::Load32(gone + pf::item_node::kRevision), 2u);
  EXPECT_EQ(pf::Load32(gone + pf::item_node::kLocation), 0u);
  EXPECT_EQ(pf::Load32(gone + pf::item_node::kPacked), 0u);
  EXPECT_TRUE(image.bytes[Node("d")->offset + pf::dir_node::kFlags] & pf::MY_FLAG_DELETED);
  EXPECT_FALSE(image.bytes[Node("kept.txt")->offset + pf::item_node::kFlags] & pf::MY_FLAG_DELETED);
}

TEST_F(PublishTreePlan, RewrittenNodesPointAtTheirContent) {
  Publish({{"g/a.txt", "a"}, {"g/b.txt", "b"}, {"single.exe", std::string(2500, 's')}, {"same.txt", "s"}});
  Next({{"g/a.txt", "A"},
        {"g/b.txt", "b"},
        {"g/c.txt", "c"},
        {"single.exe", std::string(2500, 'S')},
        {"same.txt", "s"}});
  std::vector<Group> groups = PlanUpdateGroups();
  ASSERT_EQ(groups.size(), 1u);  // the new a.txt and c.txt
  TreeImage image = TreeImage::Of(prev_);
  std::string error;
  ASSERT_TRUE(LayoutNewNodes(&index_, &tree_, &image, &error)) << error;
  ASSERT_TRUE(LayoutAnchors(tree_, &groups, &image, &error)) << error;
  groups[0].blob_offset = 1000;  // as the packing would set them
  groups[0].blob_size = 77;
  At("single.exe").location = 2000;
  At("single.exe").packed = 88;
  const std::vector<uint8_t> before = image.bytes;
  BlockTable table;
  PublishSummary summary;
  WriteItemNodes(&tree_, groups, false, &table, &image, &summary);
  EXPECT_EQ(summary.changed_items, 2u);  // a.txt (in a new node), single.exe
  EXPECT_EQ(summary.new_items, 1u);

  auto u32 = [&](uint32_t o, size_t field) { return pf::Load32(&image.bytes[o + field]); };
  auto state = [&](const std::string& rel) { return image.bytes[At(rel).offset + pf::item_node::kState]; };
  const uint32_t anchor = groups[0].anchor, a = At("g/a.txt").offset, c = At("g/c.txt").offset;
  EXPECT_EQ(image.bytes[anchor + pf::item_node::kState], pf::MY_STATE_LIST_FIRST | pf::MY_FLAG_REQUIRED);
  EXPECT_EQ(u32(anchor, pf::item_node::kLocation), 1000u);
  EXPECT_EQ(u32(anchor, pf::item_node::kPacked), 77u);
  EXPECT_EQ(state("g/a.txt"), pf::MY_STATE_LIST_MEMBER | pf::MY_FLAG_REQUIRED);
  EXPECT_EQ(u32(a, pf::item_node::kLocation), anchor);
  EXPECT_EQ(u32(a, pf::item_node::kPacked), c);  // the next member
  EXPECT_EQ(u32(c, pf::item_node::kLocation), anchor);
  EXPECT_EQ(u32(c, pf::item_node::kPacked), pf::kNone);
  EXPECT_EQ(u32(a, pf::item_node::kRevision), 1u);
  EXPECT_EQ(state("single.exe"), pf::MY_STATE_NEED | pf::MY_FLAG_REQUIRED | pf::MY_FLAG_EXTRACT);
  EXPECT_EQ(u32(At("single.exe").offset, pf::item_node::kLocation), 2000u);
  EXPECT_EQ(u32(At("single.exe").offset, pf::item_node::kSize), 2500u);
  EXPECT_EQ(u32(At("single.exe").offset, pf::item_node::kChecksum), At("single.exe").crc);
  // Unchanged nodes are left exactly as they were, the old group's b.txt too.
  for (const char* rel : {"same.txt", "g/b.txt"}) {
    const uint32_t same = At(rel).offset;
    EXPECT_TRUE(std::equal(before.begin() + same, before.begin() + same + pf::item_node::kFixedSize,
                           image.bytes.begin() + same))
        << rel;
  }
}

// An anchor is a deleted, empty item of its first member's path and of the data file's kind,
// linked in before every other node of its directory, behind node 0 at the top; its group's
// members lead to it.
TEST_F(PublishTreePlan, AnchorsGoInFrontOfTheirDirectoryAndNameTheFirstMember) {
  Publish({{"a.txt", "first"}, {"d/x.txt", "x"}});
  Next({{"a.txt", "first"},
        {"d/x.txt", "x"},
        {"d/README", "r"},
        {"d/b.txt", "b"},
        {"top1", "1"},
        {"top2", "2"},
        {"pic/p.png", "p"},
        {"pic/q.png", "q"}});
  std::vector<Group> groups = PlanUpdateGroups();
  ASSERT_EQ(groups.size(), 3u);
  TreeImage image = TreeImage::Of(prev_);
  std::string error;
  ASSERT_TRUE(LayoutNewNodes(&index_, &tree_, &image, &error)) << error;
  const uint32_t old_first = pf::Load32(&image.bytes[At("d").offset + pf::dir_node::kFirstChild]);
  const uint32_t after_zero = NextOf(image, 0);
  const uint32_t size = image.size;
  ASSERT_TRUE(LayoutAnchors(tree_, &groups, &image, &error)) << error;
  for (const Group& g : groups) {
    const Entry& first = tree_.entries[g.members.front()];
    SCOPED_TRACE(first.rel);
    const uint8_t* n = &image.bytes[g.anchor];
    EXPECT_GE(g.anchor, size);
    EXPECT_EQ(n[pf::item_node::kFlags], pf::MY_FLAG_DELETED);
    EXPECT_EQ(n[pf::item_node::kState], pf::MY_STATE_LIST_FIRST | pf::MY_FLAG_REQUIRED);
    EXPECT_EQ(pf::Load32(n + pf::item_node::kSize), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n + pf::item_node::kName)), first.stem);
    // Raw pictures keep a raw kind; code 37 becomes a name without extension of the data file.
    const uint8_t kind = first.code == pf::kCodeNoExtension ? pf::kExtensionCodes : first.code;
    EXPECT_EQ(n[pf::item_node::kKind], kind);
    EXPECT_EQ(pf::Load32(n + pf::item_node::kParent),
              first.parent < 0 ? pf::kNone : tree_.entries[static_cast<size_t>(first.parent)].offset);
  }
  auto anchor_of = [&](const char* rel) { return groups[static_cast<size_t>(At(rel).group)].anchor; };
  // d: the anchor, then what came first before.
  EXPECT_EQ(pf::Load32(&image.bytes[At("d").offset + pf::dir_node::kFirstChild]), anchor_of("d/README"));
  EXPECT_EQ(NextOf(image, anchor_of("d/README")), old_first);
  // The top: node 0, the anchor, the rest.
  EXPECT_EQ(NextOf(image, 0), anchor_of("top1"));
  EXPECT_EQ(NextOf(image, anchor_of("top1")), after_zero);
  EXPECT_EQ(image.bytes[anchor_of("top1")], pf::kExtensionCodes);
  EXPECT_EQ(image.bytes[anchor_of("pic/p.png")], 3);  // ".png"
}

TEST_F(PublishTreePlan, AnchorsThatDoNotFitAreRefused) {
  Publish({{"a.txt", "a"}});
  Next({{"a.txt", "a"}, {"g/b.txt", "b"}, {"g/c.txt", "c"}});
  std::vector<Group> groups = PlanUpdateGroups();
  TreeImage image = TreeImage::Of(prev_);
  std::string error;
  ASSERT_TRUE(LayoutNewNodes(&index_, &tree_, &image, &error)) << error;
  image.size = pf::kTreeAreaSize - pf::item_node::kFixedSize;  // one byte short for the anchor "b"
  EXPECT_FALSE(LayoutAnchors(tree_, &groups, &image, &error));
  EXPECT_NE(error.find("g/b.txt: the item tree would grow beyond 2048000 bytes"), std::string::npos) << error;
}

// A placeholder keeps its size, chain link and path, is deleted and done, and is of the data
// file's kind: a launcher that writes it while reading the old blob never touches a real file.
TEST_F(PublishTreePlan, PlaceholdersStayInTheChainAsDataFileItemsOfTheSamePath) {
  Publish({{"g/a.txt", "a"}, {"g/README", "readme"}, {"g/c.txt", "c"}});
  const PrevNode readme = *Node("g/README");
  const PrevNode a = *Node("g/a.txt");
  const std::vector<uint8_t> old = prev_.image.tree;
  TreeImage image = TreeImage::Of(prev_);
  PublishSummary summary;
  WritePlaceholders({{readme.offset, false}, {a.offset, true}}, &image, &summary);
  EXPECT_EQ(summary.deleted_items, 1u);
  for (const PrevNode& node : {readme, a}) {
    SCOPED_TRACE(node.name);
    const uint8_t* n = &image.bytes[node.offset];
    const uint8_t* o = &old[node.offset];
    EXPECT_EQ(n[pf::item_node::kKind], node.code == pf::kCodeNoExtension ? pf::kExtensionCodes : node.code);
    EXPECT_EQ(n[pf::item_node::kState], pf::MY_STATE_DONE);
    EXPECT_TRUE(n[pf::item_node::kFlags] & pf::MY_FLAG_DELETED);
    EXPECT_EQ(pf::Load32(n + pf::item_node::kRevision), pf::Load32(o + pf::item_node::kRevision) + 1);
    for (size_t field : {pf::item_node::kSize, pf::item_node::kPacked, pf::item_node::kNext})
      EXPECT_EQ(pf::Load32(n + field), pf::Load32(o + field)) << field;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n + pf::item_node::kName)),
              std::string(reinterpret_cast<const char*>(o + pf::item_node::kName)));
  }
  EXPECT_EQ(readme.code, pf::kCodeNoExtension);
}

}  // namespace
}  // namespace brimvale::tools::publish
