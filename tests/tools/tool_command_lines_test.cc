// Every tool's real binary answers --help on standard output with 0, --version with its name,
// and names on standard error, with status 2, the argument it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "tools/common/command_line.h"

extern char** environ;

namespace brimvale::tools {
namespace {

// A status of -1 means there was no normal exit: a pipe or the spawn failed, the wait failed, or a
// signal ended the tool.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Takes over the descriptor and closes it. The loop ends at end of file, which comes once no
// process holds the write end, or on a read error.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Runs a tool of the build to its end; the answers are short, so they fit the pipes.
ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> all = {testing::BuildDir() + "/tools/" + tool + "/brimvale-" + tool};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  ToolRun run;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  run.out = ReadAll(out[0]);
  run.err = ReadAll(err[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  return run;
}

const char* const kTools[] = {"publish", "patchd", "patch", "devhost"};

TEST(ToolCommandLinesTest, HelpAndVersion) {
  for (const char* tool : kTools) {
    const std::string name = std::string("brimvale-") + tool;
    for (const char* help : {"--help", "-h"}) {
      ToolRun run = RunTool(tool, {help});
      EXPECT_EQ(run.status, 0) << name << " " << help;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(run.out.rfind("usage: " + name + " ", 0), 0u) << run.out;
      EXPECT_NE(run.out.find("Exit status"), std::string::npos) << run.out;  // the man page's table too
      EXPECT_EQ(run.err, "");
    }
    ToolRun run = RunTool(tool, {"--version"});
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.out, name + " " + ToolVersion() + "\n");
  }
}

// Each case gives a command line and a piece of the message it must cause. The message starts with
// the binary's name and standard output stays empty.
TEST(ToolCommandLinesTest, RefusalsNameTheirArgument) {
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {"publish", {"build", "s", "o", "--bogus"}, "unknown option '--bogus'"},
      {"publish", {"build", "s", "o"}, "missing --release V"},
      {"publish", {"build", "s", "o", "--version", "0x10001"}, "--release"},
      {"publish", {"deploy", "s", "o", "--release=1"}, "unknown command 'deploy'"},
      {"publish", {"update", "s", "o", "--release=1"}, "update takes PREVIOUS SOURCE OUT"},
      {"publish", {"build", "s", "o", "--release", "1", "--level=12"}, "'12' for --level"},
      {"patchd", {"--repo", "r"}, "missing --port P"},
      {"patchd", {"--repo=r", "--port=1", "--idle-timeout=0"}, "'0' for --idle-timeout"},
      {"patchd", {"--repo", "r", "--port", "1", "extra"}, "unexpected argument 'extra'"},
      {"patch", {"--dir", "d", "--server"}, "option --server needs a value"},
      {"patch", {"--dir=d", "--server=127.0.0.1"}, "bad server '127.0.0.1'"},
      {"devhost", {"--root", "r", "--host", "10.1.2.3"}, "'10.1.2.3' for --host: only loopback"},
      {"devhost", {"--root", "r", "--port=x"}, "'x' for --port"},
      {"devhost", {"--root", "r", "--fault", "a=drop-after"}, "'a=drop-after' for --fault"},
      {"devhost", {"--root", "r", "--verbose"}, "unknown option '--verbose'"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool(c.tool, c.args);
    EXPECT_EQ(run.status, kUsageStatus) << c.tool << " " << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err.rfind(std::string("brimvale-") + c.tool + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The packaged man pages keep up with the tools: every option of a tool's usage is described.
TEST(ToolCommandLinesTest, ManPagesDescribeEveryOption) {
  const std::string source = testing::SourceDir();
  for (const char* tool : {"publish", "patchd", "patch"}) {
    const std::string name = std::string("brimvale-") + tool;
    std::ifstream file(std::string(source) + "/packaging/man/" + name + ".1");
    std::stringstream page;
    page << file.rdbuf();
    ASSERT_FALSE(page.str().empty()) << name;
    EXPECT_NE(page.str().find(".SH EXIT STATUS\n.TS\n"), std::string::npos) << name;
    const std::string usage = RunTool(tool, {"--help"}).out;
    const std::regex option("\n  (?:-., |    )--([a-z0-9-]+)");
    int options = 0;
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator();
         ++it) {
      std::string escaped = "\\-\\-";
      for (char c : (*it)[1].str()) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(page.str().find(escaped), std::string::npos)
          << name << " --" << (*it)[1] << " is not in its man page";
      ++options;
    }
    EXPECT_GE(options, 3) << usage;
  }
}

}  // namespace
}  // namespace brimvale::tools
