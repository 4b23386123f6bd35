// The directory file codec: round trip, and each kind of damage refused by name.
#include <gtest/gtest.h>

#include "tools/publish/dir_file.h"

namespace brimvale::tools::publish {
namespace {

namespace pf = brimvale::patch;

// Encodes one small directory image in memory, then checks that decoding gives back what went in
// and that altered copies fail with the expected message. SampleImage also returns its inputs
// through expected, so the round trip has something to compare with, while the damage test needs
// only the bytes. It never sets tree_size itself: the 300 the decode test looks for comes from the
// length argument of the encoder.
std::vector<uint8_t> SampleImage(DirImage* expected) {
  pf::DirHeader h;
  h.version = 0x00030002;
  h.pack_layout_stamp = 7;
  h.reserved[3] = 0x5A;  // carried as it is
  std::vector<uint8_t> tree(pf::kTreeAreaSize, 0);
  // Only the first 300 bytes carry a pattern, wrapping at 256 (i = 37 gives 259, stored as 3). The
  // rest of the area stays zero, and comparing whole trees later also checks that this unsent tail
  // comes back as zeros.
  for (uint32_t i = 0; i < 300; ++i) tree[i] = static_cast<uint8_t>(i * 7);
  BlockTable table = BlockTable::Fresh();
  table.Append(pf::MY_STATE_BLOCKS, 0, 4096, 10, 20);
  table.Append(pf::MY_STATE_DONE, 4096, 100, 30, 40);
  table.Append(pf::MY_STATE_BLOCK_END, 0, 0, 0, 0);
  std::vector<uint8_t> image;
  EXPECT_TRUE(EncodeDirImage(h, tree, 300, table, 1, &image));
  expected->header = h;
  expected->tree = tree;
  expected->table = table;
  return image;
}

TEST(PublishDirFile, EncodedImageDecodesToTheSameTreeAndTables) {
  DirImage expected;
  std::vector<uint8_t> image = SampleImage(&expected);
  DirImage got;
  std::string error;
  ASSERT_TRUE(DecodeDirImage(image, &got, &error)) << error;
  EXPECT_EQ(got.header.version, 0x00030002u);
  EXPECT_EQ(got.header.pack_layout_stamp, 7);
  EXPECT_EQ(got.header.reserved[3], 0x5A);
  EXPECT_EQ(got.header.tree_size, 300u);
  EXPECT_EQ(got.tree, expected.tree);
  EXPECT_EQ(got.table.blocks, expected.table.blocks);
  EXPECT_EQ(got.table.levels, expected.table.levels);
  EXPECT_EQ(got.table.block_count, 3u);
  EXPECT_EQ(got.table.level_count, 1u);
  EXPECT_EQ(got.table.level_entry_count, 1u);
  // A block entry is required; the run's end is only its state.
  EXPECT_EQ(got.table.blocks[0], pf::MY_STATE_BLOCKS | pf::MY_FLAG_REQUIRED);
  EXPECT_EQ(got.table.blocks[2 * pf::kBlockEntrySize], pf::MY_STATE_BLOCK_END);
  // The second entry was appended with 30 and 40 as its last arguments; 30 has to land in the pack
  // offset field.
  EXPECT_EQ(pf::Load32(&got.table.blocks[pf::kBlockEntrySize + pf::block_entry::kPackOffset]), 30u);
}

TEST(PublishDirFile, DamageIsRefused) {
  DirImage expected;
  const std::vector<uint8_t> image = SampleImage(&expected);
  auto flip = [&](size_t at) {
    std::vector<uint8_t> copy = image;
    // XOR with a nonzero mask changes the byte whatever it held, so no case can pass by leaving
    // the image as it was.
    copy[at] ^= 0x10;
    return copy;
  };
  // A stream that does not decode under a checksum that matches it.
  std::vector<uint8_t> bad_stream = image;
  std::fill(bad_stream.begin() + pf::kDirHeaderSize, bad_stream.begin() + pf::kDirHeaderSize + 8, 0xFF);
  pf::DirHeader h = pf::DirHeader::Parse(bad_stream.data());
  // The checksum has to be taken after the overwrite and written back into the header. Otherwise
  // this case would stop at "checksum mismatch", like the two flips, and never reach the stream
  // decoder.
  h.checksum = pf::dir_image_checksum(bad_stream.data(), bad_stream.size());
  h.Serialize(bad_stream.data());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"short", std::vector<uint8_t>(image.begin(), image.begin() + pf::kDirHeaderSize - 1),
       "not a directory file"},
      {"a flipped stream byte", flip(image.size() - 3), "checksum mismatch"},
      {"a flipped header byte", flip(0), "checksum mismatch"},
      {"a stream that does not decode", bad_stream, "a stream does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirImage got;
    std::string error;
    EXPECT_FALSE(DecodeDirImage(c.bytes, &got, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace brimvale::tools::publish
