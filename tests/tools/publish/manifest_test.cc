// The manifest between versions: what is written reads back; damage is named.
#include <gtest/gtest.h>

#include "tools/publish/manifest.h"

namespace brimvale::tools::publish {
namespace {

// Formats a manifest from three entries and parses it back, then feeds the parser hand-written
// texts that lack settings or are damaged. Parsed hashes are looked up by the entry's tree offset,
// not by its path. Filled makes a hash of one repeated byte, so a mixed-up hash shows at once.
Hash Filled(uint8_t value) {
  Hash h;
  h.fill(value);
  return h;
}

TEST(PublishManifest, WhatIsWrittenReadsBack) {
  std::vector<Entry> entries(3);
  // The directory is there to be left out: three entries go in, but only the two files have a hash
  // afterwards.
  entries[0].is_dir = true;
  entries[0].rel = "data";
  entries[1].rel = "data/a file.txt";
  entries[1].offset = 40;
  entries[1].hash = Filled(0xAB);
  entries[2].rel = "world.assets";
  entries[2].offset = 90;
  entries[2].cls = Class::kBlocks;
  entries[2].block_size = 4096;
  entries[2].hash = Filled(1);
  entries[2].block_hashes = {Filled(2), Filled(3)};
  std::string text = FormatManifest(0x00020001, 123456, 4096, {"*.exe", "bin/my tool"}, entries);

  Manifest m;
  std::string error;
  ASSERT_TRUE(ParseManifest(text, &m, &error)) << error;
  EXPECT_EQ(m.block_threshold, 123456u);
  EXPECT_EQ(m.block_size, 4096u);
  EXPECT_EQ(m.extract_patterns, (std::vector<std::string>{"*.exe", "bin/my tool"}));
  ASSERT_EQ(m.hashes.size(), 2u);
  EXPECT_EQ(m.hashes[40], Filled(0xAB));
  EXPECT_EQ(m.hashes[90], Filled(1));
  // The count is checked before the lookup by offset, because operator[] on a map would quietly
  // add an empty entry for a missing key.
  ASSERT_EQ(m.block_hashes.count(90), 1u);
  EXPECT_EQ(m.block_hashes[90].block_size, 4096u);
  EXPECT_EQ(m.block_hashes[90].hashes, (std::vector<Hash>{Filled(2), Filled(3)}));
}

TEST(PublishManifest, AnOldManifestWithoutSettingsKeepsTheDefaults) {
  Manifest m;
  std::string error;
  // The blank line and the unknown keyword must both be passed over without an error.
  ASSERT_TRUE(ParseManifest("brimvale-publish manifest 1\n\nversion 0x1\nsomething new 1\n", &m, &error))
      << error;
  EXPECT_EQ(m.block_threshold, kDefaultBlockThreshold);
  EXPECT_EQ(m.block_size, 1u << 20);  // those publishers cut 1 MiB blocks
  EXPECT_TRUE(m.extract_patterns.empty());
}

TEST(PublishManifest, DamageIsRefusedWithTheLine) {
  const std::string magic = "brimvale-publish manifest 1\n";
  // A hash is written as 64 hex digits; the cases below cut it to 63 or use 'G', which is no hex
  // digit.
  const std::string hash(64, 'a');
  struct Case {
    std::string text;
    const char* error;
  };
  // A "blocks" line announces how many "block" lines follow. If the text ends too early there is
  // no line to quote, so the general message is expected; if another line comes in between, that
  // line is named.
  const Case cases[] = {
      {"", "not a manifest of this publisher"},
      {"brimvale-publish manifest 2\nitem 1 " + hash + " a\n", "not a manifest of this publisher"},
      {magic + "item 1 " + hash.substr(1) + " a\n", "damaged line \"item 1 "},
      {magic + "item 1 " + std::string(64, 'G') + " a\n", "damaged line"},
      {magic + "item 2048000 " + hash + " a\n", "damaged line"},  // beyond the tree area
      {magic + "block_size 0\n", "damaged line \"block_size 0\""},
      {magic + "blocks 1 0 1\n", "damaged line"},
      {magic + "blocks 1 4096 2\nblock " + hash + "\n", "not a manifest of this publisher"},  // one short
      {magic + "blocks 1 4096 1\nitem 1 " + hash + " a\n", "damaged line \"item 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Manifest m;
    std::string error;
    EXPECT_FALSE(ParseManifest(c.text, &m, &error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and a case may give just the beginning of the message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace brimvale::tools::publish
