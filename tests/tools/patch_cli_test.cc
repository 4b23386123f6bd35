// brimvale-patch, the engine's command line, against the real publisher and patch server:
// its arguments, its output and exit status, a stop by signal, and SIGKILL at several points
// of an install and of an upgrade followed by a run that completes the repository.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "patch/loopback_server.h"
#include "patch/refused_names_repo.h"
#include "patch/session_support.h"
#include "support/temp_dir.h"
#include "patch/session.h"
#include "patch/session_params.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

// Runs the patch binary as a child process and judges it by the Output that RunPatch collects,
// often together with a comparison of the game folder against a Tree. PatchCliTest publishes
// Version1 and the update to Version2 once for its tests, then gives each test its own game folder
// and a server started on a link to pub1. A test moves to the upgrade by pointing the link at pub2
// and then calling Reload, in that order. Interrupted runs go through the same RunPatch, which can
// send a signal once a chosen text has appeared.
struct Output {
  int status = -1;
  std::string text;
};

// Runs brimvale-patch and sends it signal_number kill_after_ms milliseconds after
// kill_after_text appeared on its output (after the start when the text is empty; never when
// kill_after_ms is negative).
// With_stderr: its standard error comes into the output too.
Output RunPatch(const std::vector<std::string>& args, const std::string& kill_after_text = "",
                int kill_after_ms = -1, int signal_number = SIGKILL, bool with_stderr = false) {
  std::vector<std::string> argv = {PatchBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = Spawn(argv, out[1], with_stderr ? out[1] : -1);
  ::close(out[1]);
  Output result;
  if (pid < 0) {
    ::close(out[0]);
    result.text = "cannot start " + argv[0] + ": " + std::strerror(errno);
    return result;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point seen = Clock::now();
  bool have_seen = kill_after_text.empty();
  bool killed = kill_after_ms < 0;
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1) > 0) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.text.append(buffer, static_cast<size_t>(n));
    }
    if (!have_seen && result.text.find(kill_after_text) != std::string::npos) {
      have_seen = true;
      seen = Clock::now();
    }
    if (have_seen && !killed && Clock::now() - seen >= std::chrono::milliseconds(kill_after_ms)) {
      ::kill(pid, signal_number);
      killed = true;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Tree Version1() {
  Tree t;
  for (int d = 0; d < 6; ++d)
    for (int i = 0; i < 60; ++i)
      t["data/d" + std::to_string(d) + "/item" + std::to_string(i) + ".txt"] =
          Content(300 + 97 * i, d * 100 + i);
  for (int i = 0; i < 12; ++i) t["mesh/m" + std::to_string(i) + ".mesh"] = Content(40000 + i * 1000, 900 + i);
  t["video/intro.video"] = Content(600000, 7);  // block file
  t["Brimvale.exe"] = "MZ" + Content(30000, 8);
  t["GameClient.config"] = "<config/>";
  return t;
}

Tree Version2() {
  Tree t = Version1();
  for (int d = 0; d < 6; ++d)
    for (int i = 0; i < 60; i += 5)
      t["data/d" + std::to_string(d) + "/item" + std::to_string(i) + ".txt"] =
          Content(500, 5000 + d * 100 + i);
  for (int i = 0; i < 12; i += 2) t["mesh/m" + std::to_string(i) + ".mesh"] = Content(45000, 7000 + i);
  t.erase("data/d1/item3.txt");
  t["data/extra/new.lua"] = Content(9000, 77);
  return t;
}

class PatchCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    published_ = new TempDir();
    const std::string root = published_->path().string();
    WriteTree(root + "/src1", Version1());
    WriteTree(root + "/src2", Version2());
    ok_ = PublishBuild(root + "/src1", root + "/pub1", "0x06020005") &&
          PublishUpdate(root + "/pub1", root + "/src2", root + "/pub2", "0x06020006");
  }
  static void TearDownTestSuite() {
    delete published_;
    published_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ok_);
    link_ = work_.file("repo");
    PointLink(link_, published_->file("pub1"));
    server_ = std::make_unique<Patchd>(link_);
    ASSERT_NE(server_->port(), 0);
  }

  std::vector<std::string> Args() const {
    return {"--dir", game_, "--server", "127.0.0.1:" + std::to_string(server_->port())};
  }

  static TempDir* published_;
  static bool ok_;
  TempDir work_;
  // Initialised from work_, so it has to stay declared after it. server_ comes last and is
  // therefore destroyed before the folder that holds its link.
  std::string game_ = work_.file("game");
  std::string link_;
  std::unique_ptr<Patchd> server_;
};

TempDir* PatchCliTest::published_ = nullptr;
bool PatchCliTest::ok_ = false;

TEST(PatchCliArgumentsTest, BadArgumentsExitWith2) {
  TempDir dir;
  std::vector<std::string> seventeen = {"--dir", dir.file("g")};
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back("--server");
    seventeen.push_back("127.0.0.1:" + std::to_string(1025 + i));
  }
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--dir", dir.file("g")},
      {"--server", "127.0.0.1:1"},
      {"--dir", dir.file("g"), "--server", "127.0.0.1"},
      {"--dir", dir.file("g"), "--server", "127.0.0.1:70000"},
      {"--dir", dir.file("g"), "--server", std::string(100, 'h') + ":8089"},
      {"--dir", dir.file("g"), "--bogus", "1"},
      {"--dir", "", "--server", "127.0.0.1:1"},
      {"--dir=", "--verify"},
      seventeen,
  };
  for (const auto& args : cases) {
    Output out = RunPatch(args);
    EXPECT_EQ(out.status, 2) << ::testing::PrintToString(args);
  }
}

// A verify only reads: a folder that is not there is reported and stays missing.
TEST(PatchCliArgumentsTest, VerifyOfAMissingFolderWritesNothing) {
  TempDir dir;
  for (const char* quiet : {"--json", "--quiet"}) {
    Output out = RunPatch({"--dir", dir.file("absent/game"), "--verify", quiet}, "", -1, SIGKILL, true);
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_NE(
        out.text.find("nothing to verify in " + dir.file("absent/game") + ": No such file or directory"),
        std::string::npos)
        << out.text;
    EXPECT_FALSE(fs::exists(dir.file("absent")));
  }
}

TEST(PatchCliArgumentsTest, NoReachableServerEndsWith36) {
  TempDir dir;
  Output out = RunPatch({"--dir", dir.file("g"), "--server", "127.0.0.1:" + std::to_string(UnusedPort())});
  EXPECT_EQ(out.status, patch::kResultNoHost);
  EXPECT_NE(out.text.find("unreachable"), std::string::npos);
  EXPECT_NE(out.text.find("callback 36:"), std::string::npos);
  EXPECT_NE(out.text.find("result 36: the host table has no usable first patch server"), std::string::npos);
}

TEST_F(PatchCliTest, InstallsAndUpgradesPrintingCodesAndProgress) {
  Output out = RunPatch(Args());
  ASSERT_EQ(out.status, 0) << out.text;
  for (const char* line :
       {"callback 1: connecting", "callback 3: downloading", "callback 0: success", "result 0: success"})
    EXPECT_NE(out.text.find(line), std::string::npos) << line << "\n" << out.text;
  EXPECT_EQ(out.text.find("\r["), std::string::npos);  // no bar on a pipe
  const size_t last_progress = out.text.rfind("progress phase");
  ASSERT_NE(last_progress, std::string::npos) << out.text;
  // The last figure shows every byte received of the total, and so does the progress file.
  unsigned long long bytes = 0, total = 0;
  ASSERT_EQ(std::sscanf(out.text.c_str() + last_progress, "progress phase %*u: 100%%, %llu of %llu bytes",
                        &bytes, &total),
            2)
      << out.text.substr(last_progress);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(bytes, total);
  unsigned version = 0, percent = 0, file_total = 0, estimate = 0, shown = 0;
  ASSERT_EQ(std::sscanf(ReadAll(game_ + "/tessaly_download_progress.txt").c_str(), "0x%x,%u,%u,%u,%u",
                        &version, &percent, &file_total, &estimate, &shown),
            5);
  EXPECT_EQ(percent, 100u);
  EXPECT_EQ(file_total, total);
  EXPECT_EQ(shown, total);
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");
  EXPECT_TRUE(fs::exists(game_ + "/launcher.log"));
  EXPECT_TRUE(fs::exists(game_ + "/testspeedresult.txt"));
  EXPECT_TRUE(fs::exists(game_ + "/tessaly_download_progress.txt"));

  PointLink(link_, published_->file("pub2"));
  ASSERT_TRUE(server_->Reload(0x06020006));
  out = RunPatch(Args());
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("callback 4: updating the file header"), std::string::npos);
  EXPECT_EQ(VerifyInstall(game_, Version2()), "");
}

// --json: every line one object (state, progress, server, result) ending with 100 % and the
// result; --quiet: nothing at all on success.
// Everything brimvale-patch writes to a terminal, its status in *status.
std::string RunOnTerminal(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> all = {PatchBinary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string text;
  if (pid < 0) return "forkpty: " + std::string(std::strerror(errno));
  char buffer[4096];
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(terminal);
  ::waitpid(pid, status, 0);
  *status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return text;
}

// On a terminal the bar shows the bytes received of the total, the rate and the time left, and
// ends at 100 % with every byte.
// A file error names what could not be written and why, in text and in JSON: here a folder of
// the player's where Brimvale.exe goes.
TEST_F(PatchCliTest, FileErrorNamesTheFileAndWhy) {
  fs::create_directories(game_ + "/Brimvale.exe/mine");
  Output out = RunPatch(Args());
  EXPECT_EQ(out.status, 29) << out.text;
  EXPECT_NE(out.text.find("result 29: " + std::string(patch::result_text(patch::kResultOpenFile)) +
                          " (Is a directory: " + game_ + "/Brimvale.exe)\n"),
            std::string::npos)
      << out.text;
  out = RunPatch([&] {
    std::vector<std::string> args = Args();
    args.push_back("--json");
    return args;
  }());
  EXPECT_NE(out.text.find(",\"file\":\"" + game_ + "/Brimvale.exe\",\"reason\":\"Is a directory\"}"),
            std::string::npos)
      << out.text;
  EXPECT_TRUE(fs::exists(game_ + "/Brimvale.exe/mine"));
}

TEST_F(PatchCliTest, TerminalBarShowsBytesOfTheTotalRateAndTimeLeft) {
  int status = -1;
  const std::string text = RunOnTerminal(Args(), &status);
  ASSERT_EQ(status, 0) << text;
  const size_t bar = text.rfind("\r[");
  ASSERT_NE(bar, std::string::npos) << text;
  const std::string last = text.substr(bar, text.find('\n', bar) - bar);
  std::smatch figures;
  ASSERT_TRUE(
      std::regex_search(last, figures, std::regex(R"(\r\[#+\] 100%  (.+) of (.+)  (.+)/s  0:00 left)")))
      << last;
  EXPECT_EQ(figures[1], figures[2]) << last;
  EXPECT_NE(figures[1], "0 B") << last;
}

TEST_F(PatchCliTest, JsonLinesForScriptsAndQuietSaysNothing) {
  std::vector<std::string> args = Args();
  args.push_back("--json");
  Output out = RunPatch(args);
  ASSERT_EQ(out.status, 0) << out.text;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.text.substr(start, end - start));
  ASSERT_GE(lines.size(), 4u) << out.text;
  for (const std::string& line : lines)
    EXPECT_TRUE(line.front() == '{' && line.back() == '}' && line.find("{\"type\":\"") == 0) << line;
  for (const char* part :
       {"{\"type\":\"speed_test\",\"servers\":1}", "\"type\":\"server\",\"host\":\"127.0.0.1\"",
        "{\"type\":\"state\",\"code\":3,\"text\":\"downloading\"}"})
    EXPECT_NE(out.text.find(part), std::string::npos) << part << "\n" << out.text;
  EXPECT_EQ(lines.back(), "{\"type\":\"result\",\"code\":0,\"text\":\"success\"}");
  EXPECT_EQ(lines[lines.size() - 2].find("{\"type\":\"progress\",\"phase\":"), 0u);
  EXPECT_NE(lines[lines.size() - 2].find(",\"percent\":100,"), std::string::npos) << lines[lines.size() - 2];
  unsigned long long bytes = 0, total = 0;
  const size_t figures = lines[lines.size() - 2].find("\"bytes\":");
  ASSERT_NE(figures, std::string::npos) << lines[lines.size() - 2];
  ASSERT_EQ(
      std::sscanf(lines[lines.size() - 2].c_str() + figures, "\"bytes\":%llu,\"total\":%llu", &bytes, &total),
      2)
      << lines[lines.size() - 2];
  EXPECT_EQ(bytes, total);
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");

  // Quiet on both outputs, a first installation included: no main.dir yet is no failure.
  fs::remove_all(game_);
  args = Args();
  args.push_back("-q");
  out = RunPatch(args, "", -1, SIGKILL, true);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");
  EXPECT_EQ(ReadAll(game_ + "/launcher.log").find("main.dir"), std::string::npos)
      << ReadAll(game_ + "/launcher.log");
}

// Items whose names the publisher refuses: each is named once (the engine meets it in both of
// its walks), the count comes before the result, and the run succeeds with the rest.
TEST(PatchCliNamesTest, RefusedNamesAreNamedOnceAndCounted) {
  RefusedNamesRepo repo;
  TempDir work;
  Output out = RunPatch(
      {"--dir", work.file("game"), "--server", "127.0.0.1:" + std::to_string(repo.server.port()), "--json"});
  EXPECT_EQ(out.status, 0) << out.text;
  for (const std::string& name : RefusedNamesRepo::Refused()) {
    std::string json;
    for (char c : name) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string line = "{\"type\":\"refused\",\"item\":\"" + json + "\"}\n";
    const size_t first = out.text.find(line);
    EXPECT_NE(first, std::string::npos) << line << out.text;
    EXPECT_EQ(out.text.find(line, first + 1), std::string::npos) << line;
  }
  EXPECT_NE(out.text.find("{\"type\":\"skipped\",\"count\":4}\n{\"type\":\"result\",\"code\":0,"),
            std::string::npos)
      << out.text;
  EXPECT_EQ(ReadAll(work.file("game/ok")), "fine");
}

// A server listening on "::" takes both families on one socket: an install over IPv6 (the
// speed test and the session on ::1) and one over IPv4 from the same server.
TEST_F(PatchCliTest, InstallsOverIPv6AndIPv4FromOneDualStackServer) {
  Server dual({"--repo", link_, "--address", "::"});
  ASSERT_NE(dual.port(), 0);
  const std::string port = std::to_string(dual.port());
  for (const std::string& server : {"[::1]:" + port, "127.0.0.1:" + port}) {
    SCOPED_TRACE(server);
    const std::string game = work_.file("game " + server);
    Output out = RunPatch({"--dir", game, "--server", server});
    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(VerifyInstall(game, Version1()), "");
  }
  // The ranking names the IPv6 host as it was given, reachable.
  const std::string ranking = ReadAll(work_.file("game [::1]:" + port) + "/testspeedresult.txt");
  EXPECT_EQ(ranking.find("::1 " + port + " "), ranking.find('\n') + 1) << ranking;
  EXPECT_EQ(ranking.find("4294967295"), std::string::npos) << ranking;
}

// --limit-rate paces the whole install: at a third of the published bytes a second it cannot end
// within a second and a half (the limit allows a tenth of a second's burst), and it completes.
TEST_F(PatchCliTest, LimitedInstallIsPacedAndCompletes) {
  const uint64_t published = fs::file_size(published_->file("pub1/main.pack")) +
                             fs::file_size(published_->file("pub1/main.packblock"));
  const uint64_t kib_per_second = std::max<uint64_t>(1, published / 3 / 1024);
  std::vector<std::string> args = Args();
  args.insert(args.end(), {"--limit-rate", std::to_string(kib_per_second)});
  const auto start = std::chrono::steady_clock::now();
  Output out = RunPatch(args);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << published << " bytes at " << kib_per_second << " KiB/s";

  EXPECT_EQ(RunPatch({"--dir", game_, "--server", "127.0.0.1:1", "--limit-rate", "2q"}).status, 2);
}

TEST_F(PatchCliTest, SigtermStopsAWaitingSession) {
  LoopbackServer silent([](int fd) {
    uint8_t header[12];
    if (!ReadFully(fd, header, sizeof header)) return;
    uint32_t command;
    std::memcpy(&command, header, 4);
    if (command == 7) {  // the speed test's load query
      uint32_t level = 0;
      WriteFully(fd, &level, 4);
      return;
    }
    uint32_t version = 0x06020005;
    WriteFully(fd, &version, 4);
    while (ReadFully(fd, header, sizeof header)) {
    }
  });
  auto start = std::chrono::steady_clock::now();
  Output out = RunPatch({"--dir", game_, "--server", "127.0.0.1:" + std::to_string(silent.port())},
                        "callback 1:", 0, SIGTERM);
  EXPECT_EQ(out.status, patch::kResultStopped) << out.text;
  EXPECT_NE(out.text.find("result 38: stopped on request"), std::string::npos) << out.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The process dies at a point of the install or of the upgrade; the next run completes it.
TEST_F(PatchCliTest, KilledAtSeveralPointsThenRunAgainIsComplete) {
  struct Point {
    const char* text;
    int ms;
  };
  // Five of the ten points have a delay of 0, two in the install and three in the upgrade, which
  // gives the minimum of 5 checked at the end.
  int kills = 0;
  const Point install_points[] = {
      {"callback 1:", 0}, {"callback 3:", 0}, {"callback 3:", 15}, {"callback 3:", 40}, {"callback 3:", 100}};
  for (const Point& point : install_points) {
    SCOPED_TRACE(std::string("install, killed at ") + point.text + std::to_string(point.ms));
    // Each round installs from nothing; otherwise the completed run of the round before would
    // leave no work to interrupt.
    fs::remove_all(game_);
    Output killed = RunPatch(Args(), point.text, point.ms);
    // A fast machine may finish before a late point; the run after it must be right anyway.
    EXPECT_TRUE(killed.status == 128 + SIGKILL || killed.status == 0) << killed.text;
    kills += killed.status == 128 + SIGKILL;
    Output again = RunPatch(Args());
    ASSERT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(VerifyInstall(game_, Version1()), "");
  }

  PointLink(link_, published_->file("pub2"));
  ASSERT_TRUE(server_->Reload(0x06020006));
  const Point upgrade_points[] = {
      {"callback 4:", 0}, {"callback 2:", 0}, {"callback 2:", 2}, {"callback 3:", 0}, {"callback 3:", 30}};
  // The last install round left a complete Version1 in game_. A copy is set aside because each
  // upgrade round ends with Version2.
  const std::string installed = work_.file("installed-v1");
  fs::copy(game_, installed, fs::copy_options::recursive);
  for (const Point& point : upgrade_points) {
    SCOPED_TRACE(std::string("upgrade, killed at ") + point.text + std::to_string(point.ms));
    // The folder must go first: fs::copy without an overwrite option throws when a target file
    // exists.
    fs::remove_all(game_);
    fs::copy(installed, game_, fs::copy_options::recursive);
    Output killed = RunPatch(Args(), point.text, point.ms);
    EXPECT_TRUE(killed.status == 128 + SIGKILL || killed.status == 0) << killed.text;
    kills += killed.status == 128 + SIGKILL;
    Output again = RunPatch(Args());
    ASSERT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(VerifyInstall(game_, Version2()), "");
  }
  // The points at the start of a phase always find the process alive.
  EXPECT_GE(kills, 5);
}

// Items larger than the decoder's window are written into the data file while they decode,
// ahead of the writer that makes them durable: killed at any of these moments, the next run
// completes the install.
TEST(PatchCliLargeItemsTest, KilledWhileLargeItemsDecodeThenRunAgainIsComplete) {
  TempDir work;
  Tree tree;
  for (int i = 0; i < 3; ++i)
    tree["data/large/item" + std::to_string(i) + ".item"] = Content((17u << 20) + i * (3u << 20), 40 + i);
  for (int i = 0; i < 40; ++i)
    tree["data/small/s" + std::to_string(i) + ".txt"] = Content(2000 + i * 50, 80 + i);
  WriteTree(work.file("src"), tree);
  ASSERT_EQ(brimvale::testing::Run({PublishBinary(), "build", work.file("src"), work.file("pub"), "--release",
                                    "0x06020005", "--level", "1", "--jobs", "4"}),
            0);
  Patchd server(work.file("pub"));
  ASSERT_NE(server.port(), 0);
  const std::string game = work.file("game");
  const std::vector<std::string> args = {"--dir", game, "--server",
                                         "127.0.0.1:" + std::to_string(server.port())};
  int kills = 0;
  for (int ms : {0, 20, 60, 150, 400}) {
    SCOPED_TRACE("killed " + std::to_string(ms) + " ms into the download");
    fs::remove_all(game);
    Output killed = RunPatch(args, "callback 3:", ms);
    EXPECT_TRUE(killed.status == 128 + SIGKILL || killed.status == 0) << killed.text;
    kills += killed.status == 128 + SIGKILL;
    Output again = RunPatch(args);
    ASSERT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(VerifyInstall(game, tree), "");
  }
  EXPECT_GE(kills, 1);
}

// Repository files cut short: by a kill right after they were created (a whole main.dir
// beside an empty main.map and main.mapdata), or by a crash or a full disk later. The next run
// builds the map again from main.dir and installs over what is on disk: the game is right and
// a --verify after it is clean.
TEST_F(PatchCliTest, CutRepositoryFilesAreInstalledAgain) {
  ASSERT_EQ(RunPatch(Args()).status, 0);
  const std::string installed = work_.file("installed");
  fs::copy(game_, installed, fs::copy_options::recursive);
  const uint64_t mapdata_size = fs::file_size(installed + "/main.mapdata");
  struct Cut {
    const char* name;
    uint64_t map, mapdata;  // kept bytes; kAll keeps the file whole
  };
  constexpr uint64_t kAll = ~uint64_t{0};
  const Cut cuts[] = {
      {"killed after creating them", 0, 0},
      {"map empty", 0, kAll},
      {"map of a header's length", 52, kAll},
      {"map cut inside the tree", 1000000, kAll},
      {"data file empty", kAll, 0},
      {"data file of a header's length", kAll, 52},
      {"data file cut inside", kAll, mapdata_size / 2},
  };
  std::vector<std::string> verify = {"--dir", game_, "--verify"};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    fs::remove_all(game_);
    fs::copy(installed, game_, fs::copy_options::recursive);
    if (cut.map != kAll) fs::resize_file(game_ + "/main.map", cut.map);
    if (cut.mapdata != kAll) fs::resize_file(game_ + "/main.mapdata", cut.mapdata);
    Output before = RunPatch(verify);
    EXPECT_EQ(before.status, 1) << before.text;
    Output again = RunPatch(Args());
    ASSERT_EQ(again.status, 0) << again.text;
    EXPECT_EQ(VerifyInstall(game_, Version1()), "");
    Output after = RunPatch(verify);
    EXPECT_EQ(after.status, 0) << after.text;
    EXPECT_NE(after.text.find(" 0 bad or missing"), std::string::npos) << after.text;
  }
}

}  // namespace
}  // namespace brimvale::testing
