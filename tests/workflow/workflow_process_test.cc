// The updater start and the user's browser: argv and directory, never through a shell.
#include "workflow/workflow_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/event_loop.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using brimvale::testing::TempDir;

// A program that records its argv (one per line) and its directory.
const char* kRecorder =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/record.txt\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
    "printf 'cwd=%s\\n' \"$(pwd)\" >> \"$out.tmp\"\n"
    "mv \"$out.tmp\" \"$out\"\n";

std::string WaitForRecord(const TempDir& dir) {
  for (int i = 0; i < 500 && !std::filesystem::exists(dir.file("record.txt")); ++i) {
    platform::RunEventLoopOnce(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return dir.Read("record.txt");
}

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
  std::string path = dir.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-x", "ftp://h/x"}) {
    EXPECT_FALSE(OpenInUserBrowser(refused)) << refused;
  }
  const std::string url = "https://example.test/a?b=c&d=$(id)";
  ASSERT_TRUE(OpenInUserBrowser(url));
  std::string record = WaitForRecord(dir);
  EXPECT_EQ(record.substr(0, record.find("cwd=")), url + "\n");
}

}  // namespace
}  // namespace brimvale
