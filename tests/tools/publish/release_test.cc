// The release manifest a published folder carries, for the maker to sign.
#include "tools/publish/release.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "patch/format.h"
#include "patch/release_manifest.h"
#include "support/temp_dir.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools::publish {
namespace {

// Publishes folders and parses the main.release found in each, comparing its hashes with ones
// computed here from the source text or from the written main.dir. SetUp writes V1, Publish builds
// or updates a folder, and Read parses the result. The update test is a chain in which out2 is
// made from out1 and out3 from out2, so its steps cannot be reordered.
patch::ReleaseHash Hash(const std::string& text) { return patch::content_hash(text.data(), text.size()); }

class PublishReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, which happens from the second
    // test in the process on; only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    // The pattern repeats every 26 letters, which does not divide 1000, so the blocks start at
    // 'a', 'g' and 'm'. Their hashes differ, and a block listed in the wrong place would be
    // noticed.
    for (int i = 0; i < 2500; ++i) big_ += static_cast<char>('a' + (i * 7) % 26);
    // The literal is split because a hex escape takes every hex digit that follows, and the 'E' of
    // "ELF" would be read as one.
    dir_.Write("v1/Brimvale.exe",
               "\x7f"
               "ELF game");
    dir_.Write("v1/data/a.txt", "alpha");
    dir_.Write("v1/data/empty.ini", "");
    dir_.Write("v1/data/big.assets", big_);
  }
  // An empty previous means a first version; otherwise the named folder is updated. The result is
  // returned as well as checked, so that callers can stop the test with ASSERT_TRUE.
  bool Publish(const std::string& previous, const std::string& source, const std::string& out,
               uint32_t version, std::optional<uint32_t> valid_days = std::nullopt) {
    PublishOptions options;
    options.version = version;
    // With this threshold only the 2500-byte big.assets becomes a block file; the other sources
    // are a few bytes long.
    options.block_threshold = 1000;
    options.block_size = 1000;
    options.jobs = 1;
    options.level = 0;
    options.valid_days = valid_days;
    PublishSummary summary;
    std::string error;
    bool ok = previous.empty() ? publish_build(dir_.file(source), dir_.file(out), options, &summary, &error)
                               : publish_update(dir_.file(previous), dir_.file(source), dir_.file(out),
                                                options, &summary, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  patch::ReleaseManifest Read(const std::string& out) {
    patch::ReleaseManifest manifest;
    std::string error;
    // ASSERT macros need a void function, so a parse failure is recorded here and the test goes on
    // with whatever the manifest then holds.
    EXPECT_TRUE(patch::parse_release_manifest(dir_.Read(out + "/main.release"), &manifest, &error)) << error;
    return manifest;
  }

  testing::TempDir dir_;
  std::string big_;
};

TEST_F(PublishReleaseTest, DescribesTheDirectoryFileAndEveryItemAndBlock) {
  // Taken before publishing, so it is a lower bound for the publisher's clock. The expiry must lie
  // 30 days (2,592,000 seconds) after it, with up to a minute allowed for the run.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_TRUE(Publish("", "v1", "out1", 0x00010001, 30));
  patch::ReleaseManifest m = Read("out1");
  std::string dir = dir_.Read("out1/main.dir");
  EXPECT_EQ(m.version, 0x00010001u);
  EXPECT_EQ(m.pack_layout_stamp,
            patch::DirHeader::Parse(reinterpret_cast<const uint8_t*>(dir.data())).pack_layout_stamp);
  EXPECT_EQ(m.dir_hash, Hash(dir));
  ASSERT_TRUE(m.expires);
  EXPECT_GE(*m.expires, before + 30 * 86400);
  EXPECT_LE(*m.expires, before + 30 * 86400 + 60);

  // The block file is not counted among the items; the empty file is, with the hash of no bytes.
  ASSERT_EQ(m.items.size(), 3u);
  EXPECT_EQ(m.items.at("Brimvale.exe").hash, Hash("\x7f"
                                                  "ELF game"));
  EXPECT_EQ(m.items.at("data/a.txt").hash, Hash("alpha"));
  EXPECT_EQ(m.items.at("data/a.txt").size, 5u);
  EXPECT_EQ(m.items.at("data/empty.ini").hash, Hash(""));
  ASSERT_EQ(m.block_files.size(), 1u);
  const patch::ReleaseBlockFile& blocks = m.block_files.at("data/big.assets");
  EXPECT_EQ(blocks.size, 2500u);
  ASSERT_EQ(blocks.blocks.size(), 3u);
  EXPECT_EQ(blocks.blocks[0], Hash(big_.substr(0, 1000)));
  // The last block is the short one, bytes 2000 to 2499, and is hashed at its real length without
  // padding.
  EXPECT_EQ(blocks.blocks[2], Hash(big_.substr(2000)));
}

TEST_F(PublishReleaseTest, AnUpdateWorksFromAPreviousFolderWithOrWithoutARelease) {
  ASSERT_TRUE(Publish("", "v1", "out1", 0x00010001));
  EXPECT_FALSE(Read("out1").expires);  // none by default
  // Only the presence of this file matters: the test later looks whether the update copied it.
  dir_.Write("out1/main.release.minisig", "untrusted comment: signed by the maker\n");
  dir_.Write("v2/Brimvale.exe",
             "\x7f"
             "ELF game 2");
  dir_.Write("v2/data/a.txt", "alpha");
  dir_.Write("v2/data/big.assets", big_);
  ASSERT_TRUE(Publish("out1", "v2", "out2", 0x00010002));
  patch::ReleaseManifest m2 = Read("out2");
  EXPECT_EQ(m2.version, 0x00010002u);
  EXPECT_EQ(m2.dir_hash, Hash(dir_.Read("out2/main.dir")));
  EXPECT_EQ(m2.items.at("Brimvale.exe").hash, Hash("\x7f"
                                                   "ELF game 2"));
  EXPECT_EQ(m2.items.count("data/empty.ini"), 0u);  // deleted
  // The old signature does not come along: the new manifest waits for its own.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out2/main.release.minisig")));

  // The next update starts from a folder without a release manifest, which must not be needed as
  // input.
  std::filesystem::remove(dir_.file("out2/main.release"));
  dir_.Write("v3/Brimvale.exe",
             "\x7f"
             "ELF game 3");
  dir_.Write("v3/data/big.assets", big_);
  ASSERT_TRUE(Publish("out2", "v3", "out3", 0x00010003));
  EXPECT_EQ(Read("out3").items.at("Brimvale.exe").hash, Hash("\x7f"
                                                             "ELF game 3"));
}

}  // namespace
}  // namespace brimvale::tools::publish
