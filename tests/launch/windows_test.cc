// On Windows the game is a native executable: it starts directly in the game directory with
// the split command line, whatever the runner setting says.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launch/game_process.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

// The stand-in game (this test program copied as Brimvale.exe): writes its arguments and its
// current directory.
TEST(GameChild, WritesWhatItGot) {
  std::string out;
  if (!platform::GetEnvironment("BRIMVALE_TEST_GAME_OUT", &out)) GTEST_SKIP() << "only as the game";
  std::ofstream file(out, std::ios::binary);
  file << std::filesystem::current_path().filename().string() << "\n";
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) file << std::filesystem::path(argv[i]).string() << "\n";
  ::LocalFree(argv);
}

TEST(WindowsGameStartTest, TheGameStartsDirectlyWithoutTheRunner) {
  testing::TempDir dir;
  const std::filesystem::path game = dir.path() / "game";
  std::filesystem::create_directories(game);
  std::filesystem::copy_file(std::filesystem::path(platform::ModulePath()), game / "Brimvale.exe");
  const std::string out = (dir.path() / "args.txt").string();
  ASSERT_TRUE(platform::SetEnvironment("BRIMVALE_TEST_GAME_OUT", out));
  GameStart start;
  start.game_directory = game.string() + "\\";
  start.runner = "";  // Linux's setting; nothing here uses it
  platform::ProcessId id = 0;
  ASSERT_TRUE(StartGameProcess(start, "--gtest_filter=GameChild.* \"/v:1 2\"", &id));
  EXPECT_TRUE(platform::UnsetEnvironment("BRIMVALE_TEST_GAME_OUT"));
  int status = -1;
  ASSERT_TRUE(platform::WaitForProcess(id, &status));
  EXPECT_EQ(status, 0);
  std::ifstream in(out, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "game\n--gtest_filter=GameChild.*\n/v:1 2\n");
}

}  // namespace
}  // namespace brimvale
