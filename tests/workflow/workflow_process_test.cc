// The updater start and the user's browser: argv and directory, never through a shell.
#include "workflow/workflow_process.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/environment.h"
#include "platform/event_loop.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using brimvale::testing::TempDir;

// Polls up to 500 times with 10 ms between, so about five seconds at most, and keeps the event
// loop turning meanwhile. The file counts as complete as soon as its name exists. That holds
// because both recorders write record.txt.tmp and rename it at the end.
std::string WaitForRecord(const TempDir& dir) {
  for (int i = 0; i < 500 && !std::filesystem::exists(dir.file("record.txt")); ++i) {
    platform::RunEventLoopOnce(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return dir.Read("record.txt");
}

#ifdef _WIN32
// The recorder on Windows: this test program, copied; started with GTEST_FILTER naming this
// test, it writes its arguments (one per line) and its directory beside itself.
TEST(RecorderChild, WritesWhatItGot) {
  // In an ordinary run the variable is unset and the test skips. Only the copy started below does
  // the recording.
  if (!platform::GetEnvironment("BRIMVALE_TEST_RECORDER")) GTEST_SKIP() << "only as the started program";
  const std::filesystem::path self(platform::ModulePath());
  std::ofstream out(self.parent_path() / "record.txt.tmp", std::ios::binary);
  int count = 0;
  // The raw command line is split by the Windows quoting rules, so a path with a space stays on
  // one line only if the starter quoted it.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) out << std::filesystem::path(argv[i]).string() << "\n";
  ::LocalFree(argv);
  out << "cwd=" << std::filesystem::current_path().string() << "\n";
  // Closing writes out what is buffered and releases the handle, since Windows would refuse to
  // rename the file while it is open.
  out.close();
  std::filesystem::rename(self.parent_path() / "record.txt.tmp", self.parent_path() / "record.txt");
}

TEST(WorkflowProcess, UpdaterGetsTheLauncherPathInItsDirectory) {
  TempDir dir;
  std::filesystem::copy_file(platform::ModulePath(), dir.file("ziroredezevivevi_zi.exe"));
  // The copy receives these through the environment of this process. Both are unset before the
  // check of started can leave the test, so that later tests do not run with them.
  ASSERT_TRUE(platform::SetEnvironment("BRIMVALE_TEST_RECORDER", "1"));
  ASSERT_TRUE(platform::SetEnvironment("GTEST_FILTER", "RecorderChild.*"));
  const bool started =
      StartUpdaterProcess(dir.file("ziroredezevivevi_zi.exe"), "C:\\my games\\BrimvaleLauncher.exe");
  EXPECT_TRUE(platform::UnsetEnvironment("GTEST_FILTER"));
  EXPECT_TRUE(platform::UnsetEnvironment("BRIMVALE_TEST_RECORDER"));
  ASSERT_TRUE(started);
  std::string record = WaitForRecord(dir);
  EXPECT_EQ(record.substr(0, record.find("cwd=")), "/t:C:\\my games\\BrimvaleLauncher.exe\n");
  EXPECT_NE(record.find("cwd=" + dir.path().string() + "\n"), std::string::npos) << record;

  // Clearing errno first makes sure that the ENOENT checked below comes from this call.
  errno = 0;
  EXPECT_FALSE(StartUpdaterProcess(dir.file("missing.exe"), "C:\\x"));
  EXPECT_EQ(errno, ENOENT);
}
#else
// A program that records its argv (one per line) and its directory.
const char* kRecorder =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/record.txt\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
    "printf 'cwd=%s\\n' \"$(pwd)\" >> \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

// The script needs its execute permission, without which it could not be started as a program.
void WriteProgram(const TempDir& dir, const std::string& name) {
  dir.Write(name, kRecorder);
  ::chmod(dir.file(name).c_str(), 0755);
}

TEST(WorkflowProcess, UpdaterGetsTheLauncherPathInItsDirectory) {
  TempDir dir;
  WriteProgram(dir, "ziroredezevivevi_zi.exe");
  ASSERT_TRUE(StartUpdaterProcess(dir.file("ziroredezevivevi_zi.exe"), "/opt/my games/BrimvaleLauncher"));
  std::string record = WaitForRecord(dir);
  EXPECT_EQ(record.substr(0, record.find("cwd=")), "/t:/opt/my games/BrimvaleLauncher\n");
  EXPECT_NE(record.find("cwd=" + dir.path().string() + "\n"), std::string::npos) << record;

  errno = 0;
  EXPECT_FALSE(StartUpdaterProcess(dir.file("missing.exe"), "/x"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(WorkflowProcess, UserBrowserOnlyForWebPages) {
  TempDir dir;
  WriteProgram(dir, "xdg-open");
  // The directory goes in front of PATH so that this recorder is found before an installed
  // xdg-open.
  std::string path = dir.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-x", "ftp://h/x"}) {
    EXPECT_FALSE(OpenInUserBrowser(refused)) << refused;
  }
  // A shell would split the text at the ampersand and run the part in parentheses. The record must
  // hold the URL unchanged, as one argument.
  const std::string url = "https://example.test/a?b=c&d=$(id)";
  ASSERT_TRUE(OpenInUserBrowser(url));
  std::string record = WaitForRecord(dir);
  EXPECT_EQ(record.substr(0, record.find("cwd=")), url + "\n");
}
#endif

}  // namespace
}  // namespace brimvale
