// The launcher from its start to the game (or to its end), as a player sees it: real browser,
// real servers on loopback, a stub game, questions answered from the keyboard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bootstrap/minisign_fixture.h"
#include "e2e/e2e_support.h"
#include "launch/command_line.h"
#include "launch/game_launch.h"
#include "launch/platform_login.h"

namespace brimvale::e2e {
namespace {

// What the launcher did so far: its output, the web requests and a screenshot.
std::string Diagnosis(Site& site) {
  std::string text = site.launcher_output() + "\nrequests:\n";
  for (const std::string& request : site.web().Requests()) text += "  " + request + "\n";
  const char* build = std::getenv("BRIMVALE_BUILD_DIR");
  if (build != nullptr) {
    std::string shot = std::string(build) + "/artifacts/e2e-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
    fs::create_directories(fs::path(shot).parent_path());
    Capture({"import", "-window", "root", shot});
    text += "screenshot: " + shot + "\n";
  }
  return text;
}

// A loopback port nobody listens on: bound and closed again.
int UnusedPort() {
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
    login.server = GameServerList::Server(server.ip, server.port, server.name, server.ver, server.alias, 1, 0);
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

  int Requests(const std::string& line) {
    int n = 0;
    for (const std::string& request : site_.web().Requests()) n += request == line;
    return n;
  }

  testing::OwnDisplay display_;
  SessionBus bus_;
  Site site_;
};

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
  EXPECT_NE(std::find(record.begin(), record.end(), "cwd=" + site_.game_dir().substr(0, site_.game_dir().size() - 1)),
            record.end());
  // The pages the player saw, in order.
  EXPECT_EQ(Requests("GET /Zem/gamenotice/ -"), 1);
  EXPECT_EQ(Requests("GET /gamelogin_s.html -"), 1);
  EXPECT_TRUE(fs::exists(site_.game_dir() + "main.dir"));
}

TEST_F(LauncherE2E, ServerListUnavailableThenRetry) {
  ASSERT_TRUE(site_.PublishAndServe());
  ASSERT_TRUE(site_.ServeWeb());
  devhost::Fault fault;
  ASSERT_TRUE(devhost::ParseFault("status=500,once", &fault));
  site_.web().SetFault("/update/serverlist.xml", fault);
  ASSERT_TRUE(site_.InstallLauncher());
  ASSERT_TRUE(site_.StartLauncher());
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
                            site.file("web/update/ziroredezevivevi_zi.exe.minisig")));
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

}  // namespace
}  // namespace brimvale::e2e
