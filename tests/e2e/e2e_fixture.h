// The fixture of the end-to-end tests: a display and a session bus of the test's own, one site,
// and what a failure message or a record of the visible states needs.
#pragma once

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "support/build_paths.h"
#include "launch/command_line.h"
#include "launch/game_launch.h"
#include "launch/platform_login.h"

namespace brimvale::e2e {

// The whole screen as build/artifacts/e2e-NAME.png; the path, or "" without a build folder.
inline std::string Screenshot(const std::string& name) {
  std::string shot = testing::BuildDir() + "/artifacts/e2e-" + name + ".png";
  fs::create_directories(fs::path(shot).parent_path());
  Capture({"import", "-window", "root", shot});
  return shot;
}

// What the launcher did so far: its output, the web requests and a screenshot.
inline std::string Diagnosis(Site& site) {
  std::string text = site.launcher_output() + "\nrequests:\n";
  for (const std::string& request : site.web().Requests()) text += "  " + request + "\n";
  std::string shot = Screenshot(::testing::UnitTest::GetInstance()->current_test_info()->name());
  if (!shot.empty()) text += "screenshot: " + shot + "\n";
  return text;
}

// A loopback port nobody listens on: bound and closed again.
inline int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    ASSERT_FALSE(bus_.address().empty());
    site_.set_bus(bus_.address());
  }

  // The arguments the game must get for the hand-over of the login page.
  std::vector<std::string> ExpectedGameArgs(const GameServerEntry& server) {
    PlatformLogin login;
    login.status = 0;
    login.server =
        GameServerList::Server(server.ip, server.port, server.name, server.ver, server.alias, 1, 0);
    login.qid = "4242";
    login.server_id = "S1";
    login.sign = "0123abcd";
    login.time = "1700000000";
    login.isAdult = "1";
    LaunchParameters parameters(login, site_.platform_host());
    std::string command_line;
    EXPECT_TRUE(BuildGameCommandLine(parameters, &command_line));
    std::vector<std::string> args = {"arg=" + site_.game_dir() + "Brimvale.exe"};
    for (const std::string& arg : SplitWindowsCommandLine(command_line)) args.push_back("arg=" + arg);
    return args;
  }

  std::vector<std::string> RecordedArgs() {
    std::vector<std::string> args;
    for (const std::string& line : site_.GameRecord()) {
      if (line.rfind("arg=", 0) == 0) args.push_back(line);
    }
    return args;
  }

  // The launcher ends by itself with code 0.
  void ExpectEnds() {
    int status = site_.launcher().Wait(60s);
    EXPECT_EQ(status, 0) << Diagnosis(site_);
  }

  // A launcher that has installed the sample game and shows the login page, which hands the
  // login over only after login_delay_ms.
  void StartAtTheLoginPage(int login_delay_ms = 600000) {
    site_.set_login_delay_ms(login_delay_ms);
    ASSERT_TRUE(site_.PublishAndServe());
    ASSERT_TRUE(site_.ServeWeb());
    ASSERT_TRUE(site_.InstallLauncher());
    ASSERT_TRUE(site_.StartLauncher());
    ASSERT_TRUE(WaitFor([&] { return Requests("GET /gamelogin_s.html -") == 1; }, 60s)) << Diagnosis(site_);
    std::this_thread::sleep_for(500ms);
  }

  // Clicks Setting on the login page and returns the dialog's window ("" when none came up).
  std::string OpenSettingsDialog() {
    if (!ClickInMainWindow(kSettingLoginX, kSettingLoginY)) return {};
    std::string dialog;
    WaitFor(
        [&] {
          std::string out = Capture({"xdotool", "search", "--onlyvisible", "--name", "游戏设置"});
          dialog = out.substr(0, out.find('\n'));
          return !dialog.empty();
        },
        10s);
    if (!dialog.empty()) std::this_thread::sleep_for(300ms);  // mapped and focusable
    return dialog;
  }

  // The LauncherEntry signals on the test's bus, into a file, from now until monitor ends.
  bool MonitorTaskbar(Process* monitor, const std::string& file) {
    bool started = monitor->Start({"dbus-monitor", "--address", bus_.address(),
                                   "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
                                  {}, file);
    std::this_thread::sleep_for(500ms);
    return started;
  }

  int Requests(const std::string& line) {
    int n = 0;
    for (const std::string& request : site_.web().Requests()) n += request == line;
    return n;
  }

  testing::OwnDisplay display_;
  SessionBus bus_;
  Site site_;
};

}  // namespace brimvale::e2e
