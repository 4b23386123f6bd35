// Child processes: what a start returns, the exit status a wait and a watch report.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/event_loop.h"

namespace brimvale::platform {
namespace {

// Drives real children through the process API: scripts run under /bin/sh pick their own ending,
// which a blocking wait or an event-loop watch must then report, while starts that cannot succeed
// must return an errno value.
ProcessStart Shell(const char* script) {
  ProcessStart start;
  start.argv = {"/bin/sh", "-c", script};
  return start;
}

TEST(ProcessTest, WaitAndWatchReportTheExitStatusOrTheSignal) {
  const struct {
    const char* script;
    // $$ is the shell's own pid, so the script kills itself with SIGTERM (15) and the expected
    // status is 128 + 15 = 143.
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + 15}};
  for (const auto& c : cases) {
    ProcessId id = 0;
    ASSERT_EQ(StartProcess(Shell(c.script), &id), 0);
    int status = -1;
    ASSERT_TRUE(WaitForProcess(id, &status));
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_FALSE(WaitForProcess(id));  // reaped already
  }

  ProcessId id = 0;
  ASSERT_EQ(StartProcess(Shell("exit 3"), &id), 0);
  // No exit status is negative, so -1 means the callback has not run; if the deadline passes, the
  // check after the loop fails instead of hanging.
  int watched = -1;
  WatchProcess(id, [&watched](int status) { watched = status; });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (watched < 0 && std::chrono::steady_clock::now() < end) {
    RunEventLoopOnce(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(watched, 3);
}

TEST(ProcessTest, StartFailuresAreErrorNumbers) {
  ProcessStart missing;
  missing.argv = {"/nonexistent/brimvale-program"};
  EXPECT_EQ(StartProcess(missing), ENOENT);
  missing.argv = {"brimvale-no-such-program"};
  missing.search_path = true;
  EXPECT_EQ(StartProcess(missing), ENOENT);
  EXPECT_EQ(StartProcess(ProcessStart{}), EINVAL);
  // The shell itself is a valid program here, so ENOENT has to come from the missing directory.
  ProcessStart elsewhere = Shell("exit 0");
  elsewhere.directory = "/nonexistent/folder";
  EXPECT_EQ(StartProcess(elsewhere), ENOENT);
  EXPECT_GE(ProcessorCount(), 1u);
}

}  // namespace
}  // namespace brimvale::platform
