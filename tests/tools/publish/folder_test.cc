// The output folder: renamed into place only when complete, never over another folder, and
// gone without a trace when the run fails.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tools/publish/folder.h"

namespace brimvale::tools::publish {
namespace {

namespace fs = std::filesystem;

size_t Count(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(PublishFolder, PublishRenamesTheCompleteFolderAndSaysSo) {
  testing::TempDir dir;
  const std::string out = dir.file("out");
  PublishGuard guard;
  {
    OutputFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create(out, &error)) << error;
    EXPECT_EQ(folder.path().rfind(out + ".tmp-", 0), 0u);
    EXPECT_EQ(fs::status(folder.path()).permissions() & fs::perms::others_read, fs::perms::others_read);
    ASSERT_TRUE(folder.WriteFile(kPublishedDirFile, "dir", 3, &error)) << error;
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(folder.Publish(&guard, &error)) << error;
  }
  EXPECT_TRUE(guard.published);
  EXPECT_EQ(dir.Read("out/main.dir"), "dir");
  EXPECT_EQ(Count(dir.path()), 1u);
}

TEST(PublishFolder, AFailedRunLeavesNothing) {
  testing::TempDir dir;
  const std::string out = dir.file("out");
  std::string error;
  {
    OutputFolder folder;
    ASSERT_TRUE(folder.Create(out, &error)) << error;
    ASSERT_TRUE(folder.WriteFile(kPublishedPackFile, "p", 1, &error)) << error;
    EXPECT_FALSE(folder.WriteFile(kPublishedPackFile, "p", 1, &error));  // files are new, never replaced
  }
  EXPECT_EQ(Count(dir.path()), 0u);

  // A folder that appeared meanwhile is never replaced.
  fs::create_directories(out);
  PublishGuard guard;
  {
    OutputFolder folder;
    ASSERT_TRUE(folder.Create(out, &error)) << error;
    ASSERT_TRUE(folder.WriteFile(kPublishedDirFile, "dir", 3, &error)) << error;
    EXPECT_FALSE(folder.Publish(&guard, &error));
    EXPECT_NE(error.find(out), std::string::npos) << error;
  }
  EXPECT_FALSE(guard.published);
  EXPECT_EQ(Count(dir.path()), 1u);
  EXPECT_EQ(Count(out), 0u);
}

}  // namespace
}  // namespace brimvale::tools::publish
