/*
 * Crashes a child process in several ways and checks what is left behind: its exit status, its
 * text on stderr and the report file. EXPECT_EXIT runs Crash in the child, which installs the
 * handlers and then fails; the parent goes on to read the report from the temporary directory. The
 * last test calls the text formatter directly and needs no child.
 */
#include "core/crash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace brimvale {
namespace {

// Read through volatile, so the compiler can't work out how deep the recursion goes. With at least
// 512 bytes per frame, 1 << 30 calls would need 512 GiB, so an ordinary stack runs out long before
// the limit.
volatile int g_depth_limit = 1 << 30;

// The addition after the inner call keeps this from being turned into a loop that uses no more
// stack.
int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth > g_depth_limit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// Runs in the death test's child: no display, so the text goes to stderr only.
void Crash(const std::string& report, const char* how) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  InstallCrashHandlers(report.c_str());
  // An overflow ends the child here; the other kinds are passed on through the environment
  // variable set below.
  if (std::string(how) == "overflow") Recurse(0);
  ::setenv(kTestCrashVariable, how, 1);
  CrashIfRequestedForTesting();
}

struct CrashCase {
  const char* how;
  const char* in_report;
};

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReport, WritesTheReportShowsTheTextAndExits255) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this process's temp dir
  testing::TempDir dir;
  const std::string report = dir.file("Launcher.dmp");
  dir.Write("Launcher.dmp", std::string(100000, 'o'));  // an older report is replaced

  EXPECT_EXIT(Crash(report, GetParam().how), ::testing::ExitedWithCode(kCrashExitStatus),
              "Oh, I'm so sorry\\. Application Crash!\r\nMore information has been written into "
              "'/.*/Launcher\\.dmp' file\\.\n");

  std::string text = dir.Read("Launcher.dmp");
  EXPECT_NE(text.find(GetParam().in_report), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
  // The modules list names the executable that crashed.
  size_t modules = text.find("modules:\n");
  ASSERT_NE(modules, std::string::npos);
  EXPECT_NE(text.find("crash_test", modules), std::string::npos);
  // A run of o's would be left over from the older report if it had been overwritten without being
  // cut short.
  EXPECT_EQ(text.find("ooo"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashReport,
    ::testing::Values(CrashCase{"1", "signal: 11 (SIGSEGV)\ncode: 1\naddress: 0x10\n"},
                      CrashCase{"abort", "signal: 6 (SIGABRT)"},
                      CrashCase{"thread",
                                "reason: std::terminate (uncaught exception St13runtime_error: "
                                "test crash on a worker thread)"},
                      CrashCase{"overflow", "signal: 11 (SIGSEGV)"}),
    [](const auto& info) {
      std::string name = info.param.how;
      return name == "1" ? std::string("fault") : name;
    });

TEST(CrashReport, UnwritableReportStillTellsTheUserAndExits255) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  // Nothing creates the `missing` directory, so opening the report fails with ENOENT, whose
  // message ends the expected text.
  const std::string report = dir.file("missing/Launcher.dmp");
  EXPECT_EXIT(Crash(report, "1"), ::testing::ExitedWithCode(kCrashExitStatus),
              "Application Crash!\r\nNo information could be written into '/.*/missing/Launcher\\.dmp' file: "
              "No such file or directory\\.\n");
  EXPECT_FALSE(std::filesystem::exists(report));
}

TEST(CrashReport, LinksAtTheReportOrItsTemporaryNameCarryNothingElsewhere) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  testing::TempDir outside;
  outside.Write("a.txt", "outside a");
  outside.Write("b.txt", "outside b");
  const std::string report = dir.file("Launcher.dmp");
  std::filesystem::create_symlink(outside.file("a.txt"), report);
  std::filesystem::create_symlink(outside.file("b.txt"), report + ".new");
  EXPECT_EXIT(Crash(report, "1"), ::testing::ExitedWithCode(kCrashExitStatus), "Application Crash!");
  EXPECT_EQ(outside.Read("a.txt"), "outside a");
  EXPECT_EQ(outside.Read("b.txt"), "outside b");
  EXPECT_FALSE(std::filesystem::is_symlink(report));
  EXPECT_NE(dir.Read("Launcher.dmp").find("signal: 11"), std::string::npos);
  // symlink_status looks at the link itself, so even a dangling link left under this name would be
  // found.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(report + ".new")));
}

// Of 16 bytes, 15 take text and one the terminator; the result counts the characters stored, not
// the full length. A size of 0 leaves no room even for the terminator.
TEST(CrashReport, TextIsCutToTheBufferAndStaysTerminated) {
  char small[16];
  EXPECT_EQ(FormatCrashText(small, sizeof small, "/x.dmp", 0), 15u);
  EXPECT_STREQ(small, "Oh, I'm so sorr");
  EXPECT_EQ(FormatCrashText(small, 0, "/x.dmp", 0), 0u);
}

}  // namespace
}  // namespace brimvale
