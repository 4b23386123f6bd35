// Packing: group blobs in the engine's layout, items and blocks decoding to their source, and a
// file that changed after the scan refused.
#include <gtest/gtest.h>

#include <functional>

#include "tests/tools/publish/fixture.h"
#include "tools/common/lzma_decoder.h"
#include "tools/publish/block_plan.h"
#include "tools/publish/compress.h"
#include "tools/publish/group_plan.h"

namespace brimvale::tools::publish {
namespace {

namespace pf = brimvale::patch;

// The group blob starts with two plain 32-bit words, the member byte count (5 here) and the
// caller's second argument, and only what follows the header is raw or compressed. That is why the
// second word can be read from the packed blob without decoding.
TEST(PublishPackGroup, HeaderThenRawOrCompressedMembers) {
  const std::vector<uint8_t> content = {'a', 'b', 'c', 'd', 'e'};
  std::vector<uint8_t> raw, packed, decoded;
  ASSERT_TRUE(PackGroup(content, 0x1234, true, 1, &raw));
  ASSERT_EQ(raw.size(), pf::kGroupHeaderSize + content.size());
  EXPECT_EQ(pf::Load32(raw.data()), 5u);
  EXPECT_EQ(pf::Load32(raw.data() + 4), 0x1234u);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), raw.begin() + pf::kGroupHeaderSize));
  ASSERT_TRUE(PackGroup(content, pf::kNone, false, 1, &packed));
  EXPECT_EQ(pf::Load32(packed.data() + 4), pf::kNone);
  // The decoder is told the unpacked size, which a reader of the blob takes from the first header
  // word.
  ASSERT_TRUE(lzma_decode_raw(packed.data() + pf::kGroupHeaderSize, packed.size() - pf::kGroupHeaderSize,
                              content.size(), &decoded));
  EXPECT_EQ(decoded, content);
}

class PublishCompress : public PlanFixture {
 protected:
  // A first version's plan of FILES, packed into fresh files; BETWEEN runs after the hashing.
  bool Pack(const Files& files, std::string* error, const std::function<void()>& between = {}) {
    for (const auto& [path, content] : files) dir_.Write("src/" + path, content);
    tree_.root = dir_.file("src");
    // The scan must come first, as hashing works on the tree it fills. ADD_FAILURE marks a broken
    // setup, so a test that expects false cannot mistake it for a refusal by CompressAll.
    if (!ScanSource(default_extract_patterns(), 3000, &tree_, error) ||
        !HashSource(1000, 2, nullptr, 0, &tree_, error)) {
      ADD_FAILURE() << *error;
      return false;
    }
    // The hashes are already recorded and CompressAll has not yet run, so an edit made here leaves
    // content that no longer matches them.
    if (between) between();
    groups_ = PlanGroups(nullptr, &tree_, &placeholders_);
    PublishSummary summary;
    PlanBlocks(nullptr, &tree_, &summary);
    pack_file_ = platform::File::Open(dir_.file("pack"), platform::Access::kReadWrite,
                                      platform::Disposition::kCreateNew);
    block_file_ = platform::File::Open(dir_.file("packblock"), platform::Access::kReadWrite,
                                       platform::Disposition::kCreateNew);
    // Both appenders start at 0, so the offsets they hand out are positions in the files, which
    // Range can use as they are.
    Appender pack(&pack_file_, 0, "pack"), packblock(&block_file_, 0, "packblock");
    return CompressAll(CompressOptions{1, 3, nullptr}, &tree_, &groups_, &pack, &packblock, error);
  }
  // The range must lie inside the file, since the iterators are not checked.
  std::vector<uint8_t> Range(const std::string& name, uint32_t at, uint32_t size) {
    std::string bytes = dir_.Read(name);
    return std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + size);
  }

  // Each kind of content takes its own way: the two small texts share a group, tool.exe is packed
  // whole, w.assets is cut into blocks and the empty file stores nothing.
  const Files sample_ = {{"g/a.txt", "alpha"},
                         {"g/b.txt", "beta"},
                         {"tool.exe", std::string(2000, 't')},
                         {"w.assets", std::string(3500, 'b')},
                         {"empty.txt", ""}};
  std::vector<Group> groups_;
  platform::File pack_file_, block_file_;
};

TEST_F(PublishCompress, EveryPieceLandsWhereItsPlanSays) {
  std::string error;
  ASSERT_TRUE(Pack(sample_, &error)) << error;
  ASSERT_EQ(groups_.size(), 1u);
  std::vector<uint8_t> blob = Range("pack", groups_[0].blob_offset, groups_[0].blob_size), members;
  // Skips the 8-byte header; 9 is "alpha" (5) plus "beta" (4), joined with no separator.
  ASSERT_TRUE(lzma_decode_raw(blob.data() + 8, blob.size() - 8, 9, &members));
  EXPECT_EQ(std::string(members.begin(), members.end()), "alphabeta");

  const Entry& tool = At("tool.exe");
  std::vector<uint8_t> packed = Range("pack", tool.location, tool.packed), decoded;
  ASSERT_TRUE(lzma_decode_raw(packed.data(), packed.size(), 2000, &decoded));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), std::string(2000, 't'));

  const Entry& w = At("w.assets");
  // 3500 bytes in blocks of 1000 give three full blocks and a last one of 500, at index 3.
  ASSERT_EQ(w.blocks.size(), 4u);
  packed = Range("packblock", w.blocks[3].pack_offset, w.blocks[3].packed);
  ASSERT_TRUE(lzma_decode_raw(packed.data(), packed.size(), 500, &decoded));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), std::string(500, 'b'));

  EXPECT_EQ(At("empty.txt").location, 0u);
  EXPECT_EQ(At("empty.txt").packed, 0u);
}

TEST_F(PublishCompress, AFileChangedSinceTheScanIsRefused) {
  // One file for each way of packing: group member, whole item, blocks.
  for (const char* changed : {"g/a.txt", "tool.exe", "w.assets"}) {
    SCOPED_TRACE(changed);
    // The rounds share one fixture, and Pack creates its output with kCreateNew, so the tree and
    // the folder must start empty each time.
    tree_ = {};
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const std::string path = std::string("src/") + changed;
    std::string error;
    EXPECT_FALSE(Pack(sample_, &error, [&] {
      std::string now = dir_.Read(path);
      // Only the first byte changes, so the size stays the same and the content alone gives the
      // edit away.
      now[0] = '!';
      dir_.Write(path, now);
    }));
    EXPECT_EQ(error, tree_.root + "/" + changed + ": changed while it was being published");
  }
}

TEST(PublishAppender, RefusesToGrowBeyondWhatOffsetsReach) {
  testing::TempDir dir;
  platform::File file =
      platform::File::Open(dir.file("pack"), platform::Access::kReadWrite, platform::Disposition::kCreateNew);
  // The start offset alone puts the appender near the limit, with no huge file needed: 3 bytes
  // from kMaxItemSize - 2 would end one past it.
  Appender near_full(&file, kMaxItemSize - 2, "pack");
  uint32_t at = 0;
  std::string error;
  EXPECT_FALSE(near_full.Append({1, 2, 3}, &at, &error));
  EXPECT_EQ(error, "the pack would grow beyond 4 GiB, which the formats cannot address");
  Appender fresh(&file, 10, "pack");
  ASSERT_TRUE(fresh.Append({1, 2, 3}, &at, &error)) << error;
  // The append reports where its data starts; end() includes the starting offset (10 + 3), while
  // appended() counts only the bytes added.
  EXPECT_EQ(at, 10u);
  EXPECT_EQ(fresh.end(), 13u);
  EXPECT_EQ(fresh.appended(), 3u);
}

}  // namespace
}  // namespace brimvale::tools::publish
