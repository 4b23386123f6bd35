// The launcher from its start to the game (or to its end), as a player sees it: real browser,
// real servers on loopback, a stub game, questions answered from the keyboard.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bootstrap/minisign_fixture.h"
#include "e2e/e2e_fixture.h"
#include "launch/command_line.h"
#include "launch/game_launch.h"
#include "launch/platform_login.h"
#include "patch/format.h"
#include "support/throttled_relay.h"

namespace brimvale::e2e {
namespace {

TEST_F(LauncherE2E, TypicalStartFromFirstMessageToTheGame) {
  GameServerEntry server;
  server.ip = "127.0.0.77";
  server.port = "7777";
  server.alias = "s1";  // the hand-over names it as "S1": aliases match ignoring case
  ASSERT_TRUE(site_.PublishAndServe());
  ASSERT_TRUE(site_.ServeWeb({GameServerEntry{"other", "127.0.0.5", "7001", "Other", "1"}, server}));
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
  ExpectEnds();
  ASSERT_TRUE(site_.GameStarted()) << site_.launcher_output();
  EXPECT_EQ(RecordedArgs(), ExpectedGameArgs(server));
  std::vector<std::string> record = site_.GameRecord();
  EXPECT_NE(std::find(record.begin(), record.end(),
                      "cwd=" + site_.game_dir().substr(0, site_.game_dir().size() - 1)),
            record.end());
  // The pages the player saw, in order.
  EXPECT_EQ(Requests("GET /Zem/gamenotice/ -"), 1);
  EXPECT_EQ(Requests("GET /gamelogin_s.html -"), 1);
  EXPECT_TRUE(fs::exists(site_.game_dir() + "main.dir"));
}

// With the update host and the notice host down the player reads that the update server cannot
// be reached and when the next try is, under our own page in place of the notice; the launcher
// keeps trying. The screenshot shows both.
TEST_F(LauncherE2E, ServersDownAreSaidInTheLaunchersOwnWords) {
  ASSERT_TRUE(site_.PublishAndServe());
  ASSERT_TRUE(site_.ServeWeb());
  site_.set_remote(UnusedPort());
  ASSERT_TRUE(site_.InstallLauncher(
      {}, "    <notice_host>127.0.0.1:" + std::to_string(UnusedPort()) + "</notice_host>\n"));
  ASSERT_TRUE(site_.StartLauncher());
  // Into the wait after the sixth pass (the passes back off from 100 ms to 3.2 s by then).
  std::this_thread::sleep_for(9s);
  const std::string shot = Screenshot("servers-down");
  EXPECT_TRUE(site_.launcher().running()) << site_.launcher_output();
  EXPECT_FALSE(site_.GameStarted());
  EXPECT_FALSE(shot.empty());
  EXPECT_TRUE(fs::exists(shot));
}

TEST_F(LauncherE2E, ServerListUnavailableThenRetry) {
  ASSERT_TRUE(site_.PublishAndServe());
  ASSERT_TRUE(site_.ServeWeb());
  devhost::Fault fault;
  ASSERT_TRUE(devhost::ParseFault("status=500,once", &fault));
  site_.web().SetFault("/update/serverlist.xml", fault);
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
  // While the question is open the main window takes no input: its Cancel does nothing.
  ASSERT_TRUE(WaitFor([&] { return !QuestionWindow().empty(); }, 30s)) << Diagnosis(site_);
  ASSERT_TRUE(ClickInMainWindow(kCancelX, kCancelY));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(site_.launcher().running());
  EXPECT_FALSE(QuestionWindow().empty());
  ASSERT_TRUE(AnswerQuestion("Return")) << site_.launcher_output();  // Retry is the default
  ExpectEnds();
  EXPECT_TRUE(site_.GameStarted());
  EXPECT_GE(Requests("GET /update/filever.txt -"), 2);
}

TEST_F(LauncherE2E, QuestionsAnsweredWithEscapeEndTheLauncher) {
  struct Case {
    const char* name;
    bool without_game;
    std::string login_query;
    bool unreachable_patch_server;
  };
  const Case cases[] = {
      {"no patch server reachable (1059)", false, "qid=1&server_id=S1&sign=s&time=2&isAdult=0", true},
      {"hand-over for a missing alias", false, "qid=1&server_id=nosuch&sign=s&time=2&isAdult=0", false},
      {"game missing (1043)", true, "qid=1&server_id=S1&sign=s&time=2&isAdult=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.set_bus(bus_.address());
    ASSERT_TRUE(site.PublishAndServe(c.without_game));
    std::vector<std::string> ports;
    if (c.unreachable_patch_server) {
      ports.push_back(std::to_string(UnusedPort()));
    }
    ASSERT_TRUE(site.ServeWeb({GameServerEntry{}}, c.login_query, ports));
    ASSERT_TRUE(site.InstallLauncher());
    ASSERT_TRUE(site.StartLauncher());
    ASSERT_TRUE(AnswerQuestion("Escape", 60s)) << site.launcher_output();
    EXPECT_EQ(site.launcher().Wait(20s), 0) << site.launcher_output();
    EXPECT_FALSE(site.GameStarted());
  }
}

TEST_F(LauncherE2E, SelfUpdateStartsTheSignedUpdaterAndAForgedOneNothing) {
  testing::TempDir keys;
  testing::MinisignKey key(keys.file("update"));
  ASSERT_TRUE(key.ok());
  testing::MinisignKey other(keys.file("other"));
  ASSERT_TRUE(other.ok());
  for (bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "forged" : "good");
    Site site;
    site.set_bus(bus_.address());
    ASSERT_TRUE(site.PublishAndServe());
    ASSERT_TRUE(site.ServeWeb());
    WriteFile(site.file("web/update/filever.txt"), "brimvalelauncher.exe 9.0.0.0\n");
    // The updater records how it was started.
    const std::string record = site.file("updater-record.txt");
    WriteFile(site.file("web/update/ziroredezevivevi_zi.exe"),
              "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" \"cwd=$(pwd)\" > '" + record + "'\n", 0755);
    const testing::MinisignKey& signer = forged ? other : key;
    ASSERT_TRUE(signer.Sign(site.file("web/update/ziroredezevivevi_zi.exe"),
                            site.file("web/update/ziroredezevivevi_zi.exe.minisig"), true,
                            "version 9.0.0.0"));
    ASSERT_TRUE(site.InstallLauncher(key.PublicLine()));
    ASSERT_TRUE(site.StartLauncher());
    if (!forged) {
      EXPECT_EQ(site.launcher().Wait(30s), 0) << site.launcher_output();
      ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }, 10s));
      std::string updater = site.launcher_dir() + "ziroredezevivevi_zi.exe";
      EXPECT_EQ(ReadFile(record), updater + "\n/t:" + site.launcher_path() + "\ncwd=" +
                                      site.launcher_dir().substr(0, site.launcher_dir().size() - 1) + "\n");
      EXPECT_FALSE(site.GameStarted());
    } else {
      // The workflow goes on without the update, to the game.
      EXPECT_EQ(site.launcher().Wait(60s), 0) << site.launcher_output();
      EXPECT_TRUE(site.GameStarted());
      EXPECT_FALSE(fs::exists(record));
      EXPECT_FALSE(fs::exists(site.launcher_dir() + "ziroredezevivevi_zi.exe"));
    }
  }
}

TEST_F(LauncherE2E, EngineErrorCountsDownAndRestartsTheWorkflow) {
  LoadOnlyServer broken;
  ASSERT_GT(broken.port(), 0);
  ASSERT_TRUE(site_.PublishAndServe());
  ASSERT_TRUE(site_.ServeWeb({GameServerEntry{}}, "qid=1&server_id=S1&sign=s&time=2&isAdult=0",
                             {std::to_string(broken.port())}));
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
  ASSERT_TRUE(WaitFor([&] { return Requests("GET /update/serverlist.xml -") == 1; }, 20s))
      << Diagnosis(site_);
  auto first = std::chrono::steady_clock::now();
  // No question: the workflow starts again by itself about ten seconds after the error.
  ASSERT_TRUE(WaitFor([&] { return Requests("GET /update/filever.txt -") == 2; }, 45s)) << Diagnosis(site_);
  auto waited = std::chrono::steady_clock::now() - first;
  // Ten seconds of countdown, plus the speed test and the failed session on a loaded machine.
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 35s);
  EXPECT_TRUE(QuestionWindow().empty());
  EXPECT_TRUE(site_.launcher().running());
  // Cancel in the countdown ends the launcher.
  ASSERT_TRUE(WaitFor([&] { return Requests("GET /update/serverlist.xml -") == 2; }, 20s));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(ClickInMainWindow(kCancelX, kCancelY));
  EXPECT_EQ(site_.launcher().Wait(10s), 0) << Diagnosis(site_);
  EXPECT_FALSE(site_.GameStarted());
}

TEST_F(LauncherE2E, CancelWhilePatchingEndsAtOnceAndTheNextRunFinishes) {
  constexpr int kLibraries = 2500;
  ASSERT_TRUE(site_.PublishAndServe(false, 4, kLibraries));
  // However fast the engine installs, the first run is still under way at the click.
  brimvale::testing::ThrottledRelay relay(static_cast<uint16_t>(site_.patch_port()), 256 << 10);
  ASSERT_NE(relay.port(), 0);
  ASSERT_TRUE(site_.ServeWeb({GameServerEntry{}},
                             "qid=4242&server_id=S1&sign=0123abcd&time=1700000000&isAdult=1",
                             {std::to_string(relay.port())}));
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
  // Some of the libraries are in place: the session is installing.
  auto installed = [&] {
    int n = 0;
    std::error_code ec;
    if (!fs::exists(site_.game_dir() + "lib", ec)) return 0;
    for (const auto& entry : fs::directory_iterator(site_.game_dir() + "lib", ec))
      n += entry.is_regular_file();
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return installed() > 20; }, 60s)) << Diagnosis(site_);
  ASSERT_LT(installed(), kLibraries) << "installed before the click: make the game bigger";
  auto click = std::chrono::steady_clock::now();
  ASSERT_TRUE(ClickInMainWindow(kCancelX, kCancelY));
  EXPECT_EQ(site_.launcher().Wait(15s), 0) << Diagnosis(site_);
  // About a second for the engine, plus the click and the teardown of the browser on a loaded
  // machine; the libraries still missing show the session did not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - click, 8s);
  EXPECT_FALSE(site_.GameStarted());
  EXPECT_LT(installed(), kLibraries);

  // The next run continues from what the first one left and reaches the game.
  relay.set_throttled(false);
  ASSERT_TRUE(site_.StartLauncher());
  EXPECT_EQ(site_.launcher().Wait(120s), 0) << Diagnosis(site_);
  ASSERT_TRUE(site_.GameStarted());
  for (int i = 0; i < kLibraries; i += 97) {
    EXPECT_EQ(ReadFile(site_.game_dir() + "lib/part" + std::to_string(i) + ".dll"), LibraryContent(i)) << i;
  }
  EXPECT_EQ(installed(), kLibraries);
}

TEST_F(LauncherE2E, SettingsDialogWritesTheGameSettingsAndKeepsTheRest) {
  ASSERT_NO_FATAL_FAILURE(StartAtTheLoginPage());
  std::string dialog = OpenSettingsDialog();
  ASSERT_FALSE(dialog.empty()) << Diagnosis(site_);
  Capture({"xdotool", "windowfocus", "--sync", dialog});
  Capture({"xdotool", "key", "--clearmodifiers", "alt+f"});  // full screen on
  std::this_thread::sleep_for(200ms);
  Screenshot("settings-dialog");
  Capture({"xdotool", "key", "--clearmodifiers", "alt+o"});  // OK
  const std::string path = site_.game_dir() + "GameClient.config";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find("True") != std::string::npos; }, 10s))
      << ReadFile(path) << Diagnosis(site_);
  // The file's own bytes, with only the value that changed.
  std::string expected = kGameSettings;
  expected.replace(expected.find("'False'"), 7, "'True'");
  EXPECT_EQ(ReadFile(path), expected);
  // The close button ends the launcher.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(ClickInMainWindow(kCloseX, kCloseY));
  EXPECT_EQ(site_.launcher().Wait(10s), 0) << Diagnosis(site_);
  EXPECT_FALSE(site_.GameStarted());
}

TEST_F(LauncherE2E, TaskbarSignalsFollowTheProgress) {
  ASSERT_TRUE(site_.PublishAndServe(false, 4, 300));
  ASSERT_TRUE(site_.ServeWeb());
  ASSERT_TRUE(site_.InstallLauncher());
  Process monitor;
  ASSERT_TRUE(MonitorTaskbar(&monitor, site_.file("monitor.txt")));
  ASSERT_TRUE(site_.StartLauncher());
  ExpectEnds();
  std::this_thread::sleep_for(500ms);
  monitor.Kill();
  std::string signals = ReadFile(site_.file("monitor.txt"));
  EXPECT_NE(signals.find("member=Update"), std::string::npos) << signals;
  EXPECT_NE(signals.find("application://brimvale-launcher.desktop"), std::string::npos);
  // A visible bar at some point, and hidden again (0 % or busy) at others.
  EXPECT_NE(signals.find("\"progress-visible\"\n         variant             boolean true"),
            std::string::npos)
      << signals;
  EXPECT_NE(signals.find("\"progress-visible\"\n         variant             boolean false"),
            std::string::npos);
  // Once a report has cleared the bar, a figure never shows it empty on its way back.
  bool cleared = false;
  for (size_t at = signals.find("member=Update"); at != std::string::npos;) {
    size_t next = signals.find("member=Update", at + 1);
    std::string block = signals.substr(at, next == std::string::npos ? std::string::npos : next - at);
    bool visible = block.find("boolean true") != std::string::npos;
    size_t value = block.find("double ");
    at = next;
    if (value == std::string::npos) continue;  // the monitor's last lines, cut by its end
    double progress = std::strtod(block.c_str() + value + 7, nullptr);
    if (!visible) cleared = true;
    EXPECT_FALSE(cleared && visible && progress == 0.0) << block;
  }
  EXPECT_TRUE(cleared);
}

TEST_F(LauncherE2E, NewWindowsOfThePlatformStayInsideAndOthersGoToTheUsersBrowser) {
  site_.set_login_delay_ms(600000);
  // The user's browser: an xdg-open of the test's own on PATH, recording what it is given.
  const std::string opener_dir = site_.file("bin");
  const std::string opened = site_.file("opened.txt");
  WriteFile(opener_dir + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\n", 0755);
  site_.set_login_extra(
      "<script>setTimeout(function(){window.open('file:///etc/passwd');"
      "window.open('http://127.0.0.1:' + location.port + '/inside.html');}, 300);</script>");
  ASSERT_TRUE(site_.PublishAndServe());
  ASSERT_TRUE(site_.ServeWeb());
  WriteFile(site_.file("web/inside.html"),
            "<html><body>inside<script>setTimeout(function(){"
            "window.open('http://user@www.example.test:8080/news?a=1');}, 300);</script></body></html>\n");
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher({{"PATH", opener_dir + ":" + std::string(std::getenv("PATH"))}}));
  ASSERT_TRUE(WaitFor([&] { return Requests("GET /inside.html -") == 1; }, 60s)) << Diagnosis(site_);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(opened); }, 10s)) << Diagnosis(site_);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(opened), "http://user@www.example.test:8080/news?a=1\n");
  ASSERT_TRUE(ClickInMainWindow(kCloseX, kCloseY));
  EXPECT_EQ(site_.launcher().Wait(10s), 0) << Diagnosis(site_);
}

TEST_F(LauncherE2E, TheRepairStartOptionHealsADamagedGameFileBeforeThePlay) {
  ASSERT_TRUE(site_.PublishAndServe());
  ASSERT_TRUE(site_.ServeWeb());
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
  ExpectEnds();
  ASSERT_TRUE(site_.GameStarted()) << Diagnosis(site_);

  // A byte of the installed game changes; an ordinary session would not look at it again.
  const std::string exe = site_.game_dir() + "Brimvale.exe";
  const std::string good = ReadFile(exe);
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x20;
  WriteFile(exe, damaged);
  ::chmod(exe.c_str(), 0755);
  fs::remove(site_.stub_record());

  ASSERT_TRUE(site_.StartLauncher({}, {"--repair"}));
  ExpectEnds();
  ASSERT_TRUE(site_.GameStarted()) << Diagnosis(site_);
  EXPECT_EQ(ReadFile(exe), good);
  EXPECT_NE(ReadFile(site_.launcher_dir() + "launcher.log").find("repair: 1 of "), std::string::npos)
      << ReadFile(site_.launcher_dir() + "launcher.log");
}

TEST_F(LauncherE2E, WithAReleaseKeyATamperedServerIsRefusedUntilItServesTheSignedRelease) {
  testing::TempDir keys;
  testing::MinisignKey key(keys.file("release"));
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(site_.PublishAndServe());
  const std::string repo = site_.file("repo");
  ASSERT_TRUE(key.Sign(repo + "/main.release", repo + "/main.release.minisig"));
  const std::string honest = ReadFile(repo + "/main.dir");
  // Another valid directory file than the one signed: a reserved header byte, the checksum made good.
  std::string tampered = honest;
  auto* bytes = reinterpret_cast<uint8_t*>(tampered.data());
  bytes[40] ^= 1;
  patch::Store32(bytes + 32, patch::dir_image_checksum(bytes, tampered.size()));
  WriteFile(repo + "/main.dir", tampered);
  std::string error;
  ASSERT_TRUE(site_.patch_server()->Reload(&error)) << error;

  ASSERT_TRUE(site_.ServeWeb());
  ASSERT_TRUE(site_.InstallLauncher({}, "    <release_key>" + key.PublicLine() + "</release_key>\n"));
  ASSERT_TRUE(site_.StartLauncher());
  const std::string log = site_.launcher_dir() + "launcher.log";
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(log).find("release check fail, directory-file hash") != std::string::npos; },
      60s))
      << Diagnosis(site_);
  EXPECT_FALSE(fs::exists(site_.game_dir() + "main.dir"));
  EXPECT_FALSE(site_.GameStarted());
  // It would be refused again: no download of its own, the player is asked instead.
  ASSERT_TRUE(WaitFor([&] { return !QuestionWindow().empty(); }, 30s)) << Diagnosis(site_);
  std::this_thread::sleep_for(12s);  // longer than the countdown of other errors
  EXPECT_EQ(Requests("GET /update/filever.txt -"), 1);
  EXPECT_FALSE(QuestionWindow().empty());

  // The server serves the signed release again: the player's Retry installs it and plays.
  WriteFile(repo + "/main.dir", honest);
  ASSERT_TRUE(site_.patch_server()->Reload(&error)) << error;
  ASSERT_TRUE(AnswerQuestion("Return")) << site_.launcher_output();  // Retry is the default
  ASSERT_TRUE(WaitFor([&] { return site_.GameStarted(); }, 90s)) << Diagnosis(site_);
  EXPECT_EQ(site_.launcher().Wait(20s), 0) << Diagnosis(site_);
  EXPECT_EQ(ReadFile(site_.game_dir() + "main.release"), ReadFile(repo + "/main.release"));
  EXPECT_NE(ReadFile(log).find("release 0x00010001 verified"), std::string::npos);
  EXPECT_NE(site_.launcher_output().find("Engine error: 游戏更新未通过发布签名或文件校验，错误代码：39"),
            std::string::npos);
}

}  // namespace
}  // namespace brimvale::e2e
