/*
 * Checks the journal filled by LogLine and the patch log file filled by patch_log. Both keep state
 * for the whole process, so journal tests clear it first and the patch log fixture resets it
 * before and after each test. Patch log tests change into a temporary directory before
 * create_patch_log, because launcher.log is made in the current directory, and then look at the
 * files or at the code that final_code returns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/journal.h"
#include "core/patch_log.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

TEST(Journal, LongLineIsCutAt8188CharactersThenCrLf) {
  ClearJournalForTesting();
  std::string longest(9000, 'x');
  LogLine("%s", longest.c_str());
  EXPECT_EQ(JournalText(), std::string(8188, 'x') + "\r\n");

  // Characters, not bytes: a two-byte character is never cut in half.
  ClearJournalForTesting();
  std::string wide;
  // Each character is the two bytes of é in UTF-8, so 18000 bytes go in and 8188 characters, or
  // 16376 bytes, are expected before the line end.
  for (int i = 0; i < 9000; ++i) wide += "\xC3\xA9";
  LogLine("%s", wide.c_str());
  std::string expected;
  for (int i = 0; i < 8188; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(JournalText(), expected + "\r\n");
}

TEST(Journal, TwoThreadsNeverInterleaveALine) {
  ClearJournalForTesting();
  auto writer = [](char c) {
    std::string line(200, c);
    for (int i = 0; i < 500; ++i) LogLine("%s", line.c_str());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::string text = JournalText();
  size_t lines = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\r\n", pos);
    // Has to stop the test: with npos, end + 2 would wrap round to 1 and the scan would start over
    // without end.
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    ASSERT_EQ(line.size(), 200u);
    // Finds any character that differs from the line's first, which would mean that the other
    // thread's text got in.
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    ++lines;
    pos = end + 2;
  }
  EXPECT_EQ(lines, 1000u);
}

class PatchLogTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_patch_log_for_testing(); }
  void TearDown() override { reset_patch_log_for_testing(); }
  testing::TempDir dir_;
};

// final_code gives back its argument until a code is recorded, and from then on the latest one: 5
// at first, then 28, then 13.
TEST_F(PatchLogTest, RecordedCodeFollowsLevel31LinesOnly) {
  testing::ScopedChdir cd(dir_.path());
  create_patch_log();
  // Bits 0, 29, 30 and 31 are set. With one bit per level, level 1 is masked out, which is why its
  // line must be missing from the file below.
  EXPECT_EQ(patch_log_mask(), 0xE0000001u);
  EXPECT_EQ(final_code(5), 5u);
  patch_log(30, 28, "%s:%d, recv fail\r\n", "f", 1);
  EXPECT_EQ(final_code(5), 5u);  // level 30 never records
  patch_log(31, 28, "%s:%d, timeout\r\n", "f", 2);
  EXPECT_EQ(final_code(5), 28u);
  patch_log(31, 0, "%s:%d, no code\r\n", "f", 3);
  EXPECT_EQ(final_code(5), 28u);  // code 0 does not clear it
  patch_log(31, 13, "%s:%d, other\r\n", "f", 4);
  EXPECT_EQ(final_code(5), 13u);
  patch_log(1, 0, "never written\n");
  destroy_patch_log();
  std::string text = dir_.Read("launcher.log");
  EXPECT_NE(text.find(" start\n"), std::string::npos);
  EXPECT_NE(text.find("f:2, timeout\r\n"), std::string::npos);
  EXPECT_EQ(text.find("never written"), std::string::npos);
}

TEST_F(PatchLogTest, RotationKeepsExactlyOneBackup) {
  testing::ScopedChdir cd(dir_.path());
  create_patch_log();
  std::string chunk(4000, 'a');
  auto fill = [&](char c) {
    chunk.assign(4000, c);
    // 263 times 4000 is 1,052,000 bytes, just over the 1,048,576 of 1 MiB; 262 chunks would stay
    // below it.
    for (int i = 0; i < 263; ++i) patch_log(0, 0, "%s", chunk.c_str());  // > 1 MiB
  };
  fill('1');
  fill('2');
  fill('3');  // the third rotation discards the first backup
  patch_log(0, 0, "last\n");
  destroy_patch_log();
  std::string log = dir_.Read("launcher.log");
  std::string backup = dir_.Read("launcher.log.bk");
  // The 1s were written first, so they must be gone from both files: the backup that held them has
  // been replaced by a later one.
  EXPECT_EQ(log.find('1'), std::string::npos);
  EXPECT_EQ(backup.find('1'), std::string::npos);
  EXPECT_NE(log.find("last\n"), std::string::npos);
  EXPECT_GE(backup.size(), 1024u * 1024u);
}

TEST_F(PatchLogTest, UnopenableLogIsSilentAndRecordsNothing) {
  dir_.Write("launcher.log/blocker", "");  // a directory where the file should be
  testing::ScopedChdir cd(dir_.path());
  create_patch_log();
  // An empty mask lets no level through, so even the level 31 line below records no code and
  // final_code returns its argument.
  EXPECT_EQ(patch_log_mask(), 0u);
  patch_log(31, 28, "%s:%d, lost\r\n", "f", 1);
  EXPECT_EQ(final_code(7), 7u);
}

TEST_F(PatchLogTest, LinksAtTheLogOrItsBackupAreReplacedNotWrittenThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "no file links from std::filesystem under wine; reparse points are platform_win32_test's";
#endif
  testing::TempDir outside;
  outside.Write("log.txt", "outside log");
  outside.Write("backup.txt", "outside backup");
  std::filesystem::create_symlink(outside.file("log.txt"), dir_.file("launcher.log"));
  std::filesystem::create_symlink(outside.file("backup.txt"), dir_.file("launcher.log.bk"));
  testing::ScopedChdir cd(dir_.path());
  create_patch_log();
  std::string chunk(4000, 'x');
  // The backup's link only matters once the log is rotated, so enough has to be written to pass 1
  // MiB.
  for (int i = 0; i < 263; ++i) patch_log(0, 0, "%s", chunk.c_str());  // one rotation
  patch_log(0, 0, "after\n");
  destroy_patch_log();
  EXPECT_EQ(outside.Read("log.txt"), "outside log");
  EXPECT_EQ(outside.Read("backup.txt"), "outside backup");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("launcher.log")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("launcher.log.bk")));
  // The note about the replaced link directly follows the start line, at the top of the first log,
  // and so moves into the backup with the rotation.
  EXPECT_NE(dir_.Read("launcher.log.bk").find(" start\nreplace link:launcher.log\n"), std::string::npos);
  EXPECT_NE(dir_.Read("launcher.log").find("after\n"), std::string::npos);
}

TEST_F(PatchLogTest, LogStaysWhereItWasCreated) {
  testing::TempDir elsewhere;
  {
    // The inner scope ends before anything is logged, so the line below is written from a
    // different current directory. A log reopened by its relative name would turn up in
    // `elsewhere`.
    testing::ScopedChdir cd(dir_.path());
    create_patch_log();
  }
  testing::ScopedChdir cd(elsewhere.path());
  patch_log(0, 0, "here\n");
  destroy_patch_log();
  EXPECT_NE(dir_.Read("launcher.log").find("here\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "launcher.log"));
}

}  // namespace
}  // namespace brimvale
