// The player's installation made from a system copy: what is copied when, what is kept, and
// failures that name their path and reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/user_install.h"
#include "platform/version_record.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using testing::TempDir;

// Makes launcher bytes for the tests: the ELF magic, a body that tells copies apart, and a version
// record 1.0.build.0 followed by more bytes, so the record is not at the end of the file.
std::string Launcher(uint16_t build, const std::string& body) {
  return "\x7f"
         "ELF" +
         body + platform::EncodeVersionRecord({1, 0, build, 0}) + "tail";
}

TEST(UserInstallTest, CopiesTheLauncherWhenMissingOrOlderAndTheConfigurationOnlyWhenMissing) {
  TempDir dir;
  dir.Write("sys/BrimvaleLauncher", Launcher(5, "system five"));
  dir.Write("etc/BrimvaleLauncher.config", "<c/>");
  // Ends in a slash because the launcher's path is this text with the name appended, as the check
  // on launcher below shows.
  const std::string user = dir.file("data/Brimvale") + "/";
  std::string launcher;
  StartupFailure failure;
  ASSERT_TRUE(PrepareUserInstall(dir.file("sys/BrimvaleLauncher"), dir.file("etc/BrimvaleLauncher.config"),
                                 user, &launcher, &failure))
      << failure.Describe();
  EXPECT_EQ(launcher, user + "BrimvaleLauncher");
  EXPECT_EQ(dir.Read("data/Brimvale/BrimvaleLauncher"), Launcher(5, "system five"));
  struct stat info {};
  ASSERT_EQ(::stat(launcher.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and set-id bits, so the mode must be
  // exactly 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(dir.Read("data/Brimvale/BrimvaleLauncher.config"), "<c/>");

  // The system copy is build 5. Builds 9 and 5 stay, build 4 is replaced, and a file without a
  // record is replaced too. The same-version case has another body, so a needless copy would show.
  const struct {
    const char* what;
    std::string installed;  // the player's copy before the start
    std::string expected;   // after it
  } cases[] = {
      {"updated itself past the system copy", Launcher(9, "self-updated"), Launcher(9, "self-updated")},
      {"same version", Launcher(5, "same"), Launcher(5, "same")},
      {"older than an upgraded package", Launcher(4, "old"), Launcher(5, "system five")},
      {"no version record", "damaged", Launcher(5, "system five")},
  };
  // Written once for all cases: replacing the launcher must not touch the player's configuration.
  dir.Write("data/Brimvale/BrimvaleLauncher.config", "<players-own/>");
  for (const auto& c : cases) {
    dir.Write("data/Brimvale/BrimvaleLauncher", c.installed);
    ASSERT_TRUE(PrepareUserInstall(dir.file("sys/BrimvaleLauncher"), dir.file("etc/BrimvaleLauncher.config"),
                                   user, &launcher, &failure))
        << failure.Describe();
    EXPECT_EQ(dir.Read("data/Brimvale/BrimvaleLauncher"), c.expected) << c.what;
    EXPECT_EQ(dir.Read("data/Brimvale/BrimvaleLauncher.config"), "<players-own/>") << c.what;
  }
  // No system configuration: none is made up, and leftovers of copies are never left behind.
  std::filesystem::remove(user + "BrimvaleLauncher.config");
  ASSERT_TRUE(PrepareUserInstall(dir.file("sys/BrimvaleLauncher"), "", user, &launcher, &failure));
  // Only the launcher may be left. A temporary file from any of the copies above would raise the
  // count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(user), std::filesystem::directory_iterator()),
            1);
}

TEST(UserInstallTest, FailuresNameThePathAndTheReason) {
  TempDir dir;
  dir.Write("sys/BrimvaleLauncher", Launcher(5, "x"));
  dir.Write("file", "in the way");
  std::string launcher;
  StartupFailure failure;
  // "file" is a regular file, so no folder can be made beneath it.
  EXPECT_FALSE(PrepareUserInstall(dir.file("sys/BrimvaleLauncher"), "", dir.file("file/Brimvale/"), &launcher,
                                  &failure));
  EXPECT_EQ(failure.Describe(),
            "cannot create the folder " + dir.file("file/Brimvale/") + ": Not a directory");
  EXPECT_FALSE(PrepareUserInstall(dir.file("sys/missing"), "", dir.file("data/"), &launcher, &failure));
  EXPECT_EQ(failure.Describe(), "cannot read " + dir.file("sys/missing") + ": No such file or directory");
  // The check doesn't create the folder; a missing one is a failure.
  EXPECT_FALSE(CheckWritableDirectory(dir.file("nowhere/"), &failure));
  EXPECT_EQ(failure.Describe(),
            "cannot write to the folder " + dir.file("nowhere/") + ": No such file or directory");
}

TEST(UserInstallTest, TheMarkerMakesASystemCopyAndNamesItsConfiguration) {
  TempDir dir;
  // Set beforehand to show that the output is left alone when there is no marker.
  std::string config = "unchanged";
  EXPECT_FALSE(IsSystemCopy(dir.dir(), &config));
  EXPECT_EQ(config, "unchanged");
  // A relative path is appended to the folder as plain text, its ../ parts unresolved; an absolute
  // one is taken as it is. Either line ending is dropped. An empty marker still makes a system
  // copy, with the empty configuration path that PrepareUserInstall accepts above.
  const struct {
    const char* marker;
    std::string config;
  } cases[] = {
      {"../../../etc/brimvale/BrimvaleLauncher.config\n",
       dir.dir() + "../../../etc/brimvale/BrimvaleLauncher.config"},
      {"/etc/brimvale/BrimvaleLauncher.config\r\n", "/etc/brimvale/BrimvaleLauncher.config"},
      {"", ""},
  };
  for (const auto& c : cases) {
    dir.Write(kSystemCopyMarker, c.marker);
    EXPECT_TRUE(IsSystemCopy(dir.dir(), &config)) << c.marker;
    EXPECT_EQ(config, c.config);
  }
}

}  // namespace
}  // namespace brimvale
