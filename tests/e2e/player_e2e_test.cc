// What a player meets beyond the typical start: progress kept across a stop, the open settings
// dialog respected, a second launcher, hosts down, and messages that say what happened.
#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace brimvale::e2e {
namespace {

// The first visible top-level window, or "".
std::string AnyVisibleWindow() {
  std::string out = Capture({"xdotool", "search", "--onlyvisible", "--class", "BrimvaleLauncher"});
  size_t end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end);
}

TEST_F(LauncherE2E, CrashBoxNamesTheReportThatWasWritten) {
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher({{"BRIMVALE_TEST_CRASH", "1"}}));
  std::string box;
  ASSERT_TRUE(WaitFor([&] { return !(box = AnyVisibleWindow()).empty(); }, 30s)) << Diagnosis(site_);
  std::this_thread::sleep_for(500ms);
  Screenshot("crash-box");
  const std::string report = site_.launcher_dir() + "BrimvaleLauncher.dmp";
  EXPECT_EQ(ReadFile(report).rfind("Brimvale launcher crash report\n", 0), 0u);
  // The box shows what stderr got: the report's full path.
  EXPECT_NE(site_.launcher_output().find("Application Crash!\r\nMore information has been written into '" + report +
                                         "' file.\n"),
            std::string::npos)
      << site_.launcher_output();
  EXPECT_TRUE(site_.launcher().running()) << "the launcher waits for the box";
  Capture({"xdotool", "windowfocus", "--sync", box});
  Capture({"xdotool", "key", "--clearmodifiers", "Return"});
  EXPECT_EQ(site_.launcher().Wait(15s), 255) << Diagnosis(site_);
}

TEST_F(LauncherE2E, SecondLauncherShowsTheFirstAndLeavesTheTaskbarAlone) {
  ASSERT_NO_FATAL_FAILURE(StartAtTheLoginPage());
  // The first one is out of sight (as when hidden to the tray): the second must show it.
  std::string first = MainWindow();
  ASSERT_FALSE(first.empty());
  Capture({"xdotool", "windowunmap", "--sync", first});
  ASSERT_TRUE(MainWindow().empty());

  Process monitor;
  ASSERT_TRUE(MonitorTaskbar(&monitor, site_.file("monitor.txt")));
  Process second;
  ASSERT_TRUE(site_.StartLauncherAs(&second, site_.file("second.out")));
  EXPECT_EQ(second.Wait(30s), 0) << ReadFile(site_.file("second.out"));
  std::string journal = ReadFile(site_.file("second.out"));
  EXPECT_NE(journal.find("Active it !"), std::string::npos) << journal;
  ASSERT_TRUE(WaitFor([&] { return !MainWindow().empty(); }, 10s)) << Diagnosis(site_);
  std::this_thread::sleep_for(500ms);
  Screenshot("second-launcher-shows-the-first");
  monitor.Kill();
  EXPECT_EQ(ReadFile(site_.file("monitor.txt")).find("member=Update"), std::string::npos)
      << ReadFile(site_.file("monitor.txt"));
  EXPECT_TRUE(site_.launcher().running());
  ASSERT_TRUE(ClickInMainWindow(kCloseX, kCloseY));
  EXPECT_EQ(site_.launcher().Wait(10s), 0) << Diagnosis(site_);
}

}  // namespace
}  // namespace brimvale::e2e
