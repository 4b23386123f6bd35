// A large block is fetched in pieces: no request for a part of the packblock asks for more than
// 256 KiB, whatever the block size, and the installed file is whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "patch/session_support.h"
#include "support/temp_dir.h"
#include "tools/devhost/devhost.h"

namespace brimvale::patch {
namespace {

namespace fs = std::filesystem;

// A xorshift generator with a fixed start, so each run gets the same bytes. The start must not be
// zero, since shifts and xors would keep it zero.
std::string Noise(size_t size) {
  std::string data(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return data;
}

TEST(BlockPiecesTest, LargeBlocksAreFetchedInPiecesOfAtMost256KiB) {
  testing::TempDir dir;
  // 3145728 + 12345 = 3158073 bytes, which is a little over 12 pieces of 262144; hence the lower
  // bound on pieces at the end.
  const std::string world = Noise(3 * (1 << 20) + 12345);  // incompressible: packed as large as it is
  testing::WriteAll(dir.file("src/data/world.pak"), world);
  testing::WriteAll(dir.file("src/Brimvale.exe"), "MZ game");
  fs::create_directories(dir.file("www/releases"));
  ASSERT_EQ(testing::Run({testing::PublishBinary(), "build", dir.file("src"), dir.file("www/releases/v1"),
                          "--release", "0x00010000", "--block-threshold", "1048576", "--block-size",
                          "2097152", "--level", "1"}),
            0);
  testing::WriteAll(dir.file("www/releases/current"), "v1\n");
  devhost::DevHost host(dir.file("www"));
  ASSERT_GT(host.Start(), 0);
  ASSERT_EQ(testing::Run({testing::PatchBinary(), "--dir", dir.file("game"), "--quiet", "--url",
                          host.BaseUrl() + "releases"}),
            0);
  EXPECT_EQ(testing::ReadAll(dir.file("game/data/world.pak")), world);

  uint64_t fetched = 0;
  int pieces = 0;
  for (const std::string& request : host.Requests()) {
    // The space after the name ends the path, so requests for other files are passed over.
    if (request.find("/main.packblock ") == std::string::npos) continue;
    SCOPED_TRACE(request);
    // A request without a range would ask for the whole packblock, so it fails the test.
    const size_t at = request.find("bytes=");
    ASSERT_NE(at, std::string::npos);
    char* end = nullptr;
    // The 6 skips "bytes=". Both ends of a range are included: 0-262143 is 262144 bytes, exactly
    // the most allowed.
    const unsigned long long first = std::strtoull(request.c_str() + at + 6, &end, 10);
    ASSERT_EQ(*end, '-');
    const unsigned long long last = std::strtoull(end + 1, nullptr, 10);
    EXPECT_LE(last - first + 1, 256u * 1024);
    fetched += last - first + 1;
    ++pieces;
  }
  // At least, not exactly: the packblock may hold more than this one file.
  EXPECT_GE(fetched, world.size());
  EXPECT_GE(pieces, 12);
}

}  // namespace
}  // namespace brimvale::patch
