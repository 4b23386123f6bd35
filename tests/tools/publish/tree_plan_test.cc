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

// Runs the steps that turn the previous item tree into the new one and reads raw node fields back
// from the image. Publish and Next prepare the fixture's prev_, index_ and tree_, and
// TreeImage::Of starts the image from the old tree. LayoutNewNodes must come before
// WriteItemNodes, since it gives the new entries the offsets that are written to and linked.
// MarkDeletions flags the old nodes that the new source lacks. NextOf reads a node's sibling link,
// which is kNone at the end of a chain.
uint32_t NextOf(const TreeImage& image, uint32_t offset) { return pf::Load32(&image.bytes[offset + pf::item_node::kNext]); }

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
  // Within "g" one file changes, one stays and one is new. "single.exe" keeps its size of 2500, so
  // only its content tells the change.
  Next({{"g/a.txt", "A"}, {"g/b.txt", "b"}, {"g/c.txt", "c"}, {"single.exe", std::string(2500, 'S')},
        {"same.txt", "s"}});
  std::vector<Group> groups = PlanUpdateGroups();
  ASSERT_EQ(groups.size(), 1u);
  TreeImage image = TreeImage::Of(prev_);
  std::string error;
  ASSERT_TRUE(LayoutNewNodes(&index_, &tree_, &image, &error)) << error;
  groups[0].blob_offset = 1000;  // as the packing would set them
  groups[0].blob_size = 77;
  At("single.exe").location = 2000;
  At("single.exe").packed = 88;
  // Copied after the layout, which may alter links in old nodes, so the comparison at the end
  // shows what WriteItemNodes alone did.
  const std::vector<uint8_t> before = image.bytes;
  BlockTable table;
  PublishSummary summary;
  WriteItemNodes(&tree_, groups, false, &table, &image, &summary);
  EXPECT_EQ(summary.changed_items, 3u);  // a.txt, b.txt (its group is resent), single.exe
  EXPECT_EQ(summary.new_items, 1u);

  auto u32 = [&](const std::string& rel, size_t field) { return pf::Load32(&image.bytes[At(rel).offset + field]); };
  auto state = [&](const std::string& rel) { return image.bytes[At(rel).offset + pf::item_node::kState]; };
  EXPECT_EQ(state("g/a.txt"), pf::MY_STATE_LIST_FIRST | pf::MY_FLAG_REQUIRED);
  // The head carries the place and packed size of the whole blob, not of its own content.
  EXPECT_EQ(u32("g/a.txt", pf::item_node::kLocation), 1000u);
  EXPECT_EQ(u32("g/a.txt", pf::item_node::kPacked), 77u);
  EXPECT_EQ(state("g/b.txt"), pf::MY_STATE_LIST_MEMBER | pf::MY_FLAG_REQUIRED);
  // In a member the same two fields hold node offsets instead of a place and size in the pack.
  EXPECT_EQ(u32("g/b.txt", pf::item_node::kLocation), At("g/a.txt").offset);  // its head
  EXPECT_EQ(u32("g/b.txt", pf::item_node::kPacked), At("g/c.txt").offset);    // the next member
  EXPECT_EQ(u32("g/c.txt", pf::item_node::kPacked), pf::kNone);
  EXPECT_EQ(u32("g/b.txt", pf::item_node::kRevision), 2u);
  // "c.txt" starts at revision 1 even though the old member "b.txt" beside it moves on to 2.
  EXPECT_EQ(u32("g/c.txt", pf::item_node::kRevision), 1u);
  EXPECT_EQ(state("single.exe"), pf::MY_STATE_NEED | pf::MY_FLAG_REQUIRED | pf::MY_FLAG_EXTRACT);
  // A file outside any group points at its own packed data, with the values set by hand above.
  EXPECT_EQ(u32("single.exe", pf::item_node::kLocation), 2000u);
  EXPECT_EQ(u32("single.exe", pf::item_node::kSize), 2500u);
  EXPECT_EQ(u32("single.exe", pf::item_node::kChecksum), At("single.exe").crc);
  // An unchanged node is left exactly as it was.
  const uint32_t same = At("same.txt").offset;
  EXPECT_TRUE(std::equal(before.begin() + same, before.begin() + same + pf::item_node::kFixedSize, image.bytes.begin() + same));
}

}  // namespace
}  // namespace brimvale::tools::publish
