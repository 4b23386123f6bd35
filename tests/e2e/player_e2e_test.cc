// What a player meets beyond the typical start: progress kept across a stop, the open settings
// dialog respected, a second launcher, hosts down, and messages that say what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "e2e/e2e_fixture.h"
#include "e2e/loop_file_system.h"
#include "support/throttled_relay.h"

namespace brimvale::e2e {
namespace {

// The first visible top-level window, or "".
std::string AnyVisibleWindow() {
  std::string out = Capture({"xdotool", "search", "--onlyvisible", "--class", "BrimvaleLauncher"});
  size_t end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end);
}

// The figure in the game's progress file, or -1 while there is none.
int ProgressFilePercent(Site& site) {
  std::string line = ReadFile(site.game_dir() + "tessaly_download_progress.txt");
  size_t comma = line.find(',');
  if (comma == std::string::npos) return -1;
  return std::atoi(line.c_str() + comma + 1);
}

int InstalledLibraries(Site& site) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(site.game_dir() + "lib", ec)) n += entry.is_regular_file();
  return n;
}

// Stopped in the middle of the download by Cancel, the close button or a kill, the next start
// continues from the figure the player saw instead of starting again from 0.
TEST_F(LauncherE2E, ProgressContinuesAfterCancelCloseOrKill) {
  constexpr int kLibraries = 8000;
  for (const std::string how : {"cancel", "close", "kill"}) {
    SCOPED_TRACE(how);
    Site site;
    site.set_bus(bus_.address());
    ASSERT_TRUE(site.PublishAndServe(false, 4, kLibraries));
    // The first download lasts some seconds wherever the game directory is (7.5 MB at 1 MB/s).
    brimvale::testing::ThrottledRelay relay(static_cast<uint16_t>(site.patch_port()), 1 << 20);
    ASSERT_NE(relay.port(), 0);
    ASSERT_TRUE(site.ServeWeb({GameServerEntry{}},
                              "qid=4242&server_id=S1&sign=0123abcd&time=1700000000&isAdult=1",
                              {std::to_string(relay.port())}));
    ASSERT_TRUE(site.InstallLauncher());
    ASSERT_TRUE(site.StartLauncher());
    ASSERT_TRUE(WaitFor([&] { return ProgressFilePercent(site) >= 10; }, 90s)) << Diagnosis(site);
    if (how == "cancel") Screenshot("patching-before-a-stop");
    if (how == "kill") {
      site.launcher().Kill();
    } else {
      ASSERT_TRUE(
          ClickInMainWindow(how == "cancel" ? kCancelX : kCloseX, how == "cancel" ? kCancelY : kCloseY));
      EXPECT_EQ(site.launcher().Wait(15s), 0) << Diagnosis(site);
    }
    const int seen = ProgressFilePercent(site);
    ASSERT_LT(InstalledLibraries(site), kLibraries) << "installed before the stop: make the game bigger";
    EXPECT_GE(seen, 10);
    EXPECT_LE(seen, 90);  // the figure while items are fetched, not the 100 % of the stopped end

    // The next start: every figure it writes continues from there.
    relay.set_throttled(false);
    ASSERT_TRUE(site.StartLauncher());
    int lowest = 101;
    bool shot = false;
    while (site.launcher().running()) {
      int figure = ProgressFilePercent(site);
      if (figure != seen && figure > 0) lowest = std::min(lowest, figure);
      if (!shot && figure > seen && how == "cancel") {
        Screenshot("patching-continued");
        shot = true;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(site.launcher().Wait(0ms), 0) << Diagnosis(site);
    EXPECT_TRUE(site.GameStarted());
    EXPECT_EQ(InstalledLibraries(site), kLibraries);
    EXPECT_GE(lowest, seen) << site.launcher_output();
    EXPECT_LE(lowest, 100);
  }
}

// The login hands over while the player is in the Setting dialog: the game waits for the dialog,
// starts after it with what OK saved (the old settings after Cancel), and the launcher ends.
class HandOverDuringSettings : public LauncherE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(HandOverDuringSettings, TheGameStartsAfterTheDialogWithItsSettings) {
  const bool ok = GetParam();
  // Long enough for the click to open the dialog first on a loaded machine.
  ASSERT_NO_FATAL_FAILURE(StartAtTheLoginPage(8000));
  std::string dialog = OpenSettingsDialog();
  ASSERT_FALSE(dialog.empty()) << Diagnosis(site_);
  // The hand-over has come (the login page's delay is over) and is held.
  auto handed_over = [&] {
    for (const std::string& request : site_.web().Requests()) {
      if (request.rfind("GET /handover.html", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(handed_over, 30s)) << Diagnosis(site_);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(site_.GameStarted());
  EXPECT_TRUE(site_.launcher().running());
  if (ok) Screenshot("settings-dialog-after-the-hand-over");

  Capture({"xdotool", "windowfocus", "--sync", dialog});
  Capture({"xdotool", "key", "--clearmodifiers", "alt+f"});  // full screen on
  std::this_thread::sleep_for(200ms);
  Capture({"xdotool", "key", "--clearmodifiers", ok ? "alt+o" : "alt+c"});
  EXPECT_EQ(site_.launcher().Wait(15s), 0) << Diagnosis(site_);
  ASSERT_TRUE(site_.GameStarted());
  std::string expected = kGameSettings;
  if (ok) expected.replace(expected.find("'False'"), 7, "'True'");
  EXPECT_EQ(ReadFile(site_.game_dir() + "GameClient.config"), expected);
  EXPECT_EQ(ReadFile(site_.stub_record() + ".settings"), expected) << "what the game read at its start";
}

INSTANTIATE_TEST_SUITE_P(Close, HandOverDuringSettings, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Ok" : "Cancel"); });

// A file the engine must write cannot be made (a folder of the player's stands in its place):
// the status line names it and why, beside the error code, while it counts down to a retry.
TEST_F(LauncherE2E, UnwritableFileIsNamedInTheStatusLine) {
  for (const std::string name : {"main.mapdata", "Brimvale.exe"}) {
    SCOPED_TRACE(name);
    Site site;
    site.set_bus(bus_.address());
    ASSERT_TRUE(site.PublishAndServe());
    ASSERT_TRUE(site.ServeWeb());
    ASSERT_TRUE(site.InstallLauncher());
    WriteFile(site.game_dir() + name + "/kept.txt", "the player's");
    ASSERT_TRUE(site.StartLauncher());
    const std::string log = site.launcher_dir() + "launcher.log";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("errcode") != std::string::npos; }, 60s))
        << Diagnosis(site);
    std::this_thread::sleep_for(1s);  // the status line drawn; ten seconds of countdown follow
    Screenshot("unwritable-file-named-" + name);
    ASSERT_TRUE(ClickInMainWindow(kCancelX, kCancelY));
    EXPECT_EQ(site.launcher().Wait(15s), 0) << Diagnosis(site);
    EXPECT_EQ(ReadFile(site.game_dir() + name + "/kept.txt"), "the player's");
    // What the status line showed, as the journal keeps it.
    const std::string output = site.launcher_output();
    EXPECT_NE(output.find("错误代码：29 | Is a directory: " + site.game_dir() + name + "\r\n"),
              std::string::npos)
        << output;
  }
}

// Waits until the patch log holds an error past its first `from` bytes (the launcher's journal
// reaches its output file only when it ends), then shoots the status line.
bool ErrorLogged(Site& site, size_t from, const std::string& shot) {
  const std::string log = site.launcher_dir() + "launcher.log";
  const bool logged = WaitFor([&] { return ReadFile(log).find("errcode", from) != std::string::npos; }, 90s);
  std::this_thread::sleep_for(1s);  // drawn; ten seconds of countdown follow
  Screenshot(shot);
  return logged;
}

// The disk fills while the game downloads, after the engine's own free-space check passed:
// the status line says that the disk is full and which file had no room.
TEST_F(LauncherE2E, DiskFullDuringTheDownloadIsSaidWithTheFile) {
  LoopFileSystem disk(site_.file("game.img"), site_.game_dir(), 1400);
  if (!disk.ok()) GTEST_SKIP() << "no file system of our own for the game: " << disk.reason();
  ASSERT_GE(disk.FreeBytes(), uint64_t{1200} << 20) << "the check before a first install would fail";
  site_.set_block_file(8 << 20);  // one block of 8 MiB, incompressible
  ASSERT_TRUE(site_.PublishAndServe());
  // About eight seconds for the block: time to fill the disk before it is written.
  brimvale::testing::ThrottledRelay relay(static_cast<uint16_t>(site_.patch_port()), 1 << 20);
  ASSERT_NE(relay.port(), 0);
  ASSERT_TRUE(site_.ServeWeb({GameServerEntry{}},
                             "qid=4242&server_id=S1&sign=0123abcd&time=1700000000&isAdult=1",
                             {std::to_string(relay.port())}));
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
  const std::string log = site_.launcher_dir() + "launcher.log";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("begin download") != std::string::npos; }, 60s))
      << Diagnosis(site_);
  const size_t before = ReadFile(log).size();
  ASSERT_TRUE(disk.FillLeaving(2 << 20)) << disk.reason();  // room for the small files, not the block
  ASSERT_TRUE(ErrorLogged(site_, before, "disk-full-named")) << Diagnosis(site_);
  ASSERT_TRUE(ClickInMainWindow(kCancelX, kCancelY));
  EXPECT_EQ(site_.launcher().Wait(15s), 0) << Diagnosis(site_);
  // What the status line showed, as the journal keeps it.
  const std::string output = site_.launcher_output();
  EXPECT_NE(output.find("错误代码：30 | 磁盘已满: " + site_.game_dir() + "data/world.pak\r\n"),
            std::string::npos)
      << output;
}

// Files the engine may not change (immutable, which stops root too): Brimvale.exe during an
// update, the data folder on a first install. The status line names the file and why.
TEST_F(LauncherE2E, ImmutableGameFilesAreNamedInTheStatusLine) {
  for (const std::string what : {"Brimvale.exe", "data"}) {
    SCOPED_TRACE(what);
    Site site;
    site.set_bus(bus_.address());
    LoopFileSystem disk(site.file("game.img"), site.game_dir(), 1400);  // past the free-space checks
    if (!disk.ok()) GTEST_SKIP() << "no file system of our own for the game: " << disk.reason();
    ASSERT_TRUE(site.PublishAndServe());
    ASSERT_TRUE(site.ServeWeb());
    ASSERT_TRUE(site.InstallLauncher());
    std::string named;
    if (what == "Brimvale.exe") {
      ASSERT_TRUE(site.StartLauncher());
      // Installed once the login page is asked for.
      const auto login_page = [&] {
        const std::vector<std::string> requests = site.web().Requests();
        return std::find(requests.begin(), requests.end(), "GET /gamelogin_s.html -") != requests.end();
      };
      ASSERT_TRUE(WaitFor(login_page, 60s)) << Diagnosis(site);
      site.launcher().Kill();
      ASSERT_TRUE(disk.SetImmutable(site.game_dir() + "Brimvale.exe", true)) << disk.reason();
      ASSERT_TRUE(site.PublishUpdate("Brimvale.exe", ReadFile(BRIMVALE_STUB_GAME) + "version 2"));
      named = site.game_dir() + "Brimvale.exe";
    } else {
      fs::create_directories(site.game_dir() + "data");
      ASSERT_TRUE(disk.SetImmutable(site.game_dir() + "data", true)) << disk.reason();
      named =
          site.game_dir() + "data/file";  // whichever data/fileN.dat comes first, never its temporary name
    }
    const size_t before = ReadFile(site.launcher_dir() + "launcher.log").size();
    ASSERT_TRUE(site.StartLauncher());
    ASSERT_TRUE(ErrorLogged(site, before, "immutable-named-" + what)) << Diagnosis(site);
    ASSERT_TRUE(ClickInMainWindow(kCancelX, kCancelY));
    EXPECT_EQ(site.launcher().Wait(15s), 0) << Diagnosis(site);
    const std::string output = site.launcher_output();
    EXPECT_NE(output.find(" | Operation not permitted: " + named), std::string::npos) << output;
  }
}

// An invalid configuration still ends the launcher without a window, but says why on standard
// error and in the journal.
TEST_F(LauncherE2E, InvalidConfigurationSaysWhyBeforeItEnds) {
  ASSERT_TRUE(site_.ServeWeb());
  ASSERT_TRUE(site_.InstallLauncher());
  const std::string config = site_.launcher_dir() + "BrimvaleLauncher.config";
  std::string text = ReadFile(config);
  text.replace(text.find("<timeout>5</timeout>"), 20, "<timeout>5s</timeout>");
  WriteFile(config, text);
  ASSERT_TRUE(site_.StartLauncher());
  EXPECT_EQ(site_.launcher().Wait(30s), 0) << site_.launcher_output();
  const std::string output = site_.launcher_output();
  const std::string reason = "refused value of remote/timeout (line 8)";
  EXPECT_EQ(output.rfind("BrimvaleLauncher: Load config failed: " + config + ": " + reason + "\n", 0), 0u)
      << output;
  EXPECT_NE(output.find("Load config failed because of " + reason + "\r\n"), std::string::npos) << output;
  EXPECT_TRUE(site_.web().Requests().empty());
  EXPECT_TRUE(MainWindow().empty());
}

// One large block: the bar follows its bytes as they arrive, never goes back, and a start after
// a kill in the middle of it continues from the figure shown.
TEST_F(LauncherE2E, SingleLargeBlockFileMovesTheBarAndContinuesAfterAKill) {
  site_.set_block_file(32 << 20);
  ASSERT_TRUE(site_.PublishAndServe());
  ASSERT_TRUE(site_.ServeWeb());
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
  std::vector<int> figures;
  auto follow = [&](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return WaitFor(
        [&] {
          int figure = ProgressFilePercent(site_);
          if (figure > 0 && (figures.empty() || figure != figures.back())) figures.push_back(figure);
          return done();
        },
        limit);
  };
  ASSERT_TRUE(follow(90s, [&] { return !figures.empty() && figures.back() >= 40; })) << Diagnosis(site_);
  Screenshot("large-block-file-progress");
  site_.launcher().Kill();
  const int seen = ProgressFilePercent(site_);
  // Before the block was whole the bar showed figures of its own (a block counted only once
  // whole would jump from nothing to 90 %).
  ASSERT_GE(figures.size(), 2u) << ::testing::PrintToString(figures);
  EXPECT_LT(figures.front(), 40) << ::testing::PrintToString(figures);
  EXPECT_LT(seen, 90);

  ASSERT_TRUE(site_.StartLauncher());
  ASSERT_TRUE(follow(120s, [&] { return !site_.launcher().running(); })) << Diagnosis(site_);
  EXPECT_EQ(site_.launcher().Wait(0ms), 0) << Diagnosis(site_);
  EXPECT_TRUE(site_.GameStarted());
  EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << ::testing::PrintToString(figures);
  EXPECT_EQ(fs::file_size(site_.game_dir() + "data/world.pak"), 32u << 20);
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
  EXPECT_NE(site_.launcher_output().find("Application Crash!\r\nMore information has been written into '" +
                                         report + "' file.\n"),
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

// A host that takes each connection and closes it without an answer, counting them.
class ClosingHost {
 public:
  ClosingHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++connections_;
        // Read the request first, so the close is always an empty reply and never a reset.
        char buffer[1024];
        timeval wait{0, 500000};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        (void)::recv(client, buffer, sizeof buffer, 0);
        ::close(client);
      }
    });
  }
  ~ClosingHost() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(LauncherE2E, BothUpdateHostsDownBackOffAndJournalOnce) {
  // One host closes every connection, the other (nothing listens at 127.0.0.2) refuses it.
  ClosingHost host;
  ASSERT_GT(host.port(), 0);
  site_.set_remote(host.port(), "127.0.0.2");
  ASSERT_TRUE(site_.ServeWeb());
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
  ASSERT_TRUE(WaitFor([&] { return host.connections() >= 1; }, 30s)) << Diagnosis(site_);
  auto first = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(12s);
  const int tries = host.connections();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  Screenshot("update-hosts-down");
  ASSERT_TRUE(ClickInMainWindow(kCancelX, kCancelY));
  EXPECT_EQ(site_.launcher().Wait(15s), 0) << Diagnosis(site_);
  std::string journal = site_.launcher_output();
  // Waits of 0.1, 0.2, 0.4, 0.8, 1.6, 3.2 and 5 s: eight passes in about 11 s (not 240), each
  // with the transfer's three attempts.
  EXPECT_GE(tries, 3 * 4) << seconds << journal;
  EXPECT_LE(tries, 3 * 12) << seconds << journal;
  // The first pass says what failed for each host; the passes after it failed the same way.
  size_t failures = 0;
  for (size_t at = journal.find("Get remote version info failed"); at != std::string::npos;
       at = journal.find("Get remote version info failed", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << journal;
  EXPECT_NE(journal.find("Get remote version info failed, error = 7"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("Update check failed differently"), std::string::npos) << journal;
  EXPECT_FALSE(site_.GameStarted());
}

}  // namespace
}  // namespace brimvale::e2e
