// The hand-over in one process: the browser host and its sink as the launcher has them, the
// sink called as the control calls it when a page has loaded, and a stub game (started as
// Brimvale.exe) that records the command line it got. BRIMVALE_HANDOVER_GAME_DIR names the
// game directory to use (an installed launcher's); without it a fresh one is made.
#include "shell_test_support.h"
// after the Windows headers
#include <exdispid.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launch/command_line.h"
#include "launch/game_launch.h"
#include "launch/platform_login.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "ui/win32/shell/browser_host.h"

namespace brimvale::ui {
namespace {

namespace fs = std::filesystem;

constexpr char kPlatformHost[] = "127.0.0.1:8080";

// What the launcher does with a completed navigation: a hand-over on a hand-over host starts
// the game; anything else is left alone.
class HandOver : public BrowserEvents {
 public:
  HandOver(GameServerList servers, GameStart start)
      : servers_(std::move(servers)), start_(std::move(start)) {}

  void OnNavigateComplete(BrowserHost*, const std::string& url) override {
    PlatformLogin login = ReadPlatformLogin(url, servers_, {"127.0.0.1"});
    statuses.push_back(login.status);
    if (login.status != 0) return;
    LaunchParameters parameters(login, kPlatformHost);
    platform::ProcessId pid = 0;
    if (LaunchGame(parameters, start_, &pid)) games.push_back(pid);
  }
  void OnNewWindow(BrowserHost*, bool* cancel, uint32_t, const std::string&, const std::string&) override {
    *cancel = true;
  }
  void OnDocumentComplete(BrowserHost*, const std::string&) override {}

  std::vector<int32_t> statuses;
  std::vector<platform::ProcessId> games;

 private:
  GameServerList servers_;
  GameStart start_;
};

void Navigated(BrowserHost* host, const std::wstring& url) {
  testing::BstrVariant text(url.c_str());
  VARIANT arguments[2] = {};
  arguments[0].vt = VT_VARIANT | VT_BYREF;  // the URL, the last parameter, comes first
  arguments[0].pvarVal = text.get();
  arguments[1].vt = VT_DISPATCH;
  arguments[1].pdispVal = nullptr;
  DISPPARAMS parameters{arguments, nullptr, 2, 0};
  host->event_sink()->Invoke(DISPID_NAVIGATECOMPLETE2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                             &parameters, nullptr, nullptr, nullptr);
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HandOverTest, ACompletedHandOverStartsTheGameWithTheLoginsCommandLine) {
  testing::OleScope ole;
  ASSERT_TRUE(ole.ok());
  testing::TempDir scratch;
  std::string game_directory;
  if (!platform::GetEnvironment("BRIMVALE_HANDOVER_GAME_DIR", &game_directory) || game_directory.empty()) {
    game_directory = (scratch.path() / "game").string();
  }
  if (game_directory.back() != '\\' && game_directory.back() != '/') game_directory += "\\";
  fs::create_directories(game_directory);
  const fs::path stub = fs::path(platform::ModulePath()).parent_path() / "shell_stub_game.exe";
  fs::copy_file(stub, fs::path(game_directory) / "Brimvale.exe", fs::copy_options::overwrite_existing);
  const std::string record = (scratch.path() / "game-record.txt").string();
  ASSERT_TRUE(platform::SetEnvironment("BRIMVALE_STUB_RECORD", record));

  GameServerList servers;
  servers.zones["west"].push_back(GameServerList::Server("10.0.0.5", "81", "Dragon", "1.0.5", "s1", 1, 0));
  GameStart start;
  start.game_directory = game_directory;
  HandOver events(servers, start);
  testing::TestWindow window(640, 400);
  auto host = BrowserHost::Create(window.hwnd(), &events);
  ASSERT_NE(host, nullptr);
  events.statuses.clear();  // about:blank, if the control reported it

  // The login page itself, a hand-over naming a server the list lacks, then the real one with
  // its keys in capitals and an escaped space in the signature, which stays three characters.
  Navigated(host.get(), L"http://127.0.0.1:8080/gamelogin_s.html?qid=77");
  Navigated(host.get(),
            L"http://127.0.0.1:8080/handover.html?qid=77&server_id=nosuch&sign=x&time=1&isAdult=1");
  EXPECT_TRUE(events.games.empty());
  Navigated(host.get(),
            L"http://127.0.0.1:8080/handover.html?QID=77&Server_Id=S1&SIGN=ab%20cd&Time=123&ISADULT=1");
  EXPECT_TRUE(platform::UnsetEnvironment("BRIMVALE_STUB_RECORD"));
  EXPECT_EQ(events.statuses, (std::vector<int32_t>{1, 2, 0}));
  ASSERT_EQ(events.games.size(), 1u);
  int status = -1;
  ASSERT_TRUE(platform::WaitForProcess(events.games[0], &status));
  EXPECT_EQ(status, 0);

  PlatformLogin login;
  login.status = 0;
  login.server = servers.zones["west"][0];
  login.qid = "77";
  login.server_id = "S1";
  login.sign = "ab%20cd";
  login.time = "123";
  login.isAdult = "1";
  std::string command_line;
  ASSERT_TRUE(BuildGameCommandLine(LaunchParameters(login, kPlatformHost), &command_line));
  EXPECT_NE(command_line.find("/rc:\"http://127.0.0.1:8080/pay.php?qid=77&server_id=S1\""),
            std::string::npos);
  EXPECT_TRUE(command_line.ends_with(
      "/s:10.0.0.5 /p:81 /v:1.0.5 /n:Dragon /sid:S1 /qid:77 /time:123 /adult:1 /sign:ab%20cd"))
      << command_line;
  std::vector<std::string> expected;
  for (const std::string& argument : SplitWindowsCommandLine(command_line))
    expected.push_back("arg=" + argument);
  std::vector<std::string> got = Lines(record);
  ASSERT_GE(got.size(), 2u) << record;
  EXPECT_EQ(fs::path(got[0].substr(4)), fs::path(game_directory) / "Brimvale.exe");
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end() - 1), expected);
  EXPECT_EQ(fs::path(got.back().substr(4)) / "", fs::path(game_directory));
  host->Destroy();
}

}  // namespace
}  // namespace brimvale::ui
