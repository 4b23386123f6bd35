// Block planning on a big change: equal blocks keep their packed data, others are packed.
#include <gtest/gtest.h>

#include "tests/tools/publish/fixture.h"
#include "tools/publish/block_plan.h"

namespace brimvale::tools::publish {
namespace {

namespace pf = brimvale::patch;

using PublishBlockPlan = PlanFixture;

TEST_F(PublishBlockPlan, EqualBlocksAtTheSamePlaceAreKept) {
  std::string v1(4500, 'x');
  for (size_t i = 0; i < v1.size(); ++i) v1[i] = static_cast<char>('a' + i % 23);
  std::string v2 = v1;
  v2[1500] = '!';               // block 1 changes
  v2 += std::string(300, 'y');  // the last block grows: its size differs
  Publish({{"w.assets", v1}, {"fresh.assets", v1}});
  Next({{"w.assets", v2}, {"fresh.assets", v1}, {"new.assets", v1}});
  PublishSummary summary;
  PlanBlocks(&prev_, &tree_, &summary);
  const Entry& w = At("w.assets");
  ASSERT_EQ(w.blocks.size(), 5u);
  std::vector<bool> changed;
  for (const BlockOut& b : w.blocks) changed.push_back(b.changed);
  EXPECT_EQ(changed, (std::vector<bool>{false, true, false, false, true}));
  EXPECT_EQ(w.blocks[4].file_offset, 4000u);
  EXPECT_EQ(w.blocks[4].size, 800u);
  // A kept block points where the previous table had it.
  const uint32_t first = pf::Load32(&prev_.image.tree[w.offset + pf::item_node::kLocation]);
  const uint8_t* entry = &prev_.image.table.blocks[(first + 2) * pf::kBlockEntrySize];
  EXPECT_EQ(w.blocks[2].pack_offset, pf::Load32(entry + pf::block_entry::kPackOffset));
  EXPECT_EQ(w.blocks[2].packed, pf::Load32(entry + pf::block_entry::kPackedSize));
  EXPECT_EQ(summary.block_files, 3u);
  EXPECT_EQ(summary.blocks_kept, 3u + 5u);    // w.assets, fresh.assets
  EXPECT_EQ(summary.blocks_packed, 2u + 5u);  // w.assets, new.assets
}

TEST_F(PublishBlockPlan, AnotherBlockSizeOrAFirstVersionPacksEveryBlock) {
  const std::string content(4000, 'q');
  Publish({{"w.assets", content}});
  Next({{"w.assets", content}});
  At("w.assets").block_size = 2000;  // as hashed with another --block-size
  At("w.assets").block_hashes.resize(2);
  PublishSummary summary;
  PlanBlocks(&prev_, &tree_, &summary);
  EXPECT_EQ(summary.blocks_packed, 2u);
  EXPECT_EQ(summary.blocks_kept, 0u);

  PublishSummary first;
  PlanBlocks(nullptr, &tree_, &first);
  EXPECT_EQ(first.blocks_packed, 2u);
}

}  // namespace
}  // namespace brimvale::tools::publish
