// brimvale-patch installing releases that nginx serves as static files: fresh install, small
// and big upgrades over HTTP/1.1 and HTTPS with HTTP/2, the pointer switched during a session,
// and servers that must not be trusted with the bytes (ranges ignored, a cut connection, a
// missing release). Every result is checked byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/minisign_fixture.h"
#include "patch/session_support.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "tools/devhost/devhost.h"
#include "patch/session_params.h"

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string text;
};

// Runs brimvale-patch to its end with its output in a file; during_run (when given) is called
// with its pid once the output holds `when`.
Output RunPatch(const std::vector<std::string>& args, const std::string& when = "",
                const std::function<void(pid_t)>& during_run = nullptr) {
  TempDir out_dir;
  std::string out_path = out_dir.file("out.txt");
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv = {PatchBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = Spawn(argv, fd);
  ::close(fd);
  bool called = during_run == nullptr;
  int status = 0;
  for (int i = 0; i < 60000; ++i) {  // at most a minute
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    if (!called && ReadAll(out_path).find(when) != std::string::npos) {
      during_run(pid);
      called = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  Output result;
  result.text = ReadAll(out_path);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Tree Version1() {
  Tree t;
  for (int d = 0; d < 4; ++d)
    for (int i = 0; i < 50; ++i)
      t["data/d" + std::to_string(d) + "/item" + std::to_string(i) + ".txt"] =
          Content(300 + 97 * i, d * 100 + i);
  for (int i = 0; i < 8; ++i) t["mesh/m" + std::to_string(i) + ".mesh"] = Content(40000 + i * 1000, 900 + i);
  t["video/intro.video"] = Content(600000, 7);  // block file
  t["Brimvale.exe"] = "MZ" + Content(30000, 8);
  t["GameClient.config"] = "<config/>";
  return t;
}

Tree Version2() {  // small change
  Tree t = Version1();
  for (int d = 0; d < 4; ++d)
    for (int i = 0; i < 50; i += 7)
      t["data/d" + std::to_string(d) + "/item" + std::to_string(i) + ".txt"] =
          Content(500, 5000 + d * 100 + i);
  t.erase("data/d1/item3.txt");
  t["data/extra/new.lua"] = Content(9000, 77);
  return t;
}

Tree Version3() {  // big change: the block file changes
  Tree t = Version2();
  t["video/intro.video"] = Content(700000, 71);
  t["mesh/m1.mesh"] = Content(41000, 4242);
  return t;
}

class HttpInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    published_ = new TempDir();
    const std::string root = published_->path().string();
    WriteTree(root + "/src1", Version1());
    WriteTree(root + "/src2", Version2());
    WriteTree(root + "/src3", Version3());
    const std::string releases = root + "/www/releases";
    fs::create_directories(releases);
    ok_ = PublishBuild(root + "/src1", releases + "/v1", "0x06020005") &&
          PublishUpdate(releases + "/v1", root + "/src2", releases + "/v2", "0x06020006") &&
          PublishUpdate(releases + "/v2", root + "/src3", releases + "/v3", "0x06030001");
    // The same releases where the server ignores ranges.
    fs::create_directories(root + "/www/norange");
    fs::create_directory_symlink(releases, root + "/www/norange/releases");
  }
  static void TearDownTestSuite() {
    delete published_;
    published_ = nullptr;
  }

  void SetUp() override {
    if (!NginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(ok_);
    SetCurrent("v1");
    nginx_ = std::make_unique<NginxServer>(published_->path() / "www", work_.path() / "nginx");
    ASSERT_TRUE(nginx_->running()) << ReadAll(work_.file("nginx/error.log"));
  }

  static void SetCurrent(const std::string& name) {
    std::string pointer = published_->file("www/releases/current");
    WriteAll(pointer + ".new", name + "\n");
    fs::rename(pointer + ".new", pointer);
  }

  // The engine's patch log, for a failure's message.
  std::string Log() const { return "launcher.log:\n" + ReadAll(game_ + "/launcher.log"); }

  std::vector<std::string> Args(const std::string& url) const {
    return {"--dir", game_, "--url", url, "--ca-file", nginx_->ca_file()};
  }

  static TempDir* published_;
  static bool ok_;
  TempDir work_;
  std::string game_ = work_.file("game");
  std::unique_ptr<NginxServer> nginx_;
};

TempDir* HttpInstallTest::published_ = nullptr;
bool HttpInstallTest::ok_ = false;

TEST_F(HttpInstallTest, InstallsAndUpgradesOverHttpAndHttps) {
  for (const std::string& url : {nginx_->http_url("releases/"), nginx_->https_url("releases")}) {
    SCOPED_TRACE(url);
    fs::remove_all(game_);
    SetCurrent("v1");
    Output out = RunPatch(Args(url));
    ASSERT_EQ(out.status, 0) << out.text << Log();
    EXPECT_EQ(VerifyInstall(game_, Version1()), "");
    SetCurrent("v2");
    out = RunPatch(Args(url));
    ASSERT_EQ(out.status, 0) << out.text << Log();
    EXPECT_EQ(VerifyInstall(game_, Version2()), "");
    SetCurrent("v3");
    out = RunPatch(Args(url));
    ASSERT_EQ(out.status, 0) << out.text << Log();
    EXPECT_EQ(VerifyInstall(game_, Version3()), "");
  }
  bool saw_http2 = false;
  for (const auto& line : nginx_->AccessLog()) saw_http2 |= line.find(" HTTP/2.0 206 ") != std::string::npos;
  EXPECT_TRUE(saw_http2);
}

// --limit-rate paces transfers from a web server too: at a third of the release's bytes a second
// the install cannot end within a second and a half, and it completes.
TEST_F(HttpInstallTest, LimitedInstallIsPacedAndCompletes) {
  const std::string v1 = published_->file("www/releases/v1");
  const uint64_t published = fs::file_size(v1 + "/main.pack") + fs::file_size(v1 + "/main.packblock");
  const uint64_t kib_per_second = std::max<uint64_t>(1, published / 3 / 1024);
  std::vector<std::string> args = Args(nginx_->http_url("releases"));
  args.insert(args.end(), {"--limit-rate", std::to_string(kib_per_second) + "k"});
  const auto start = std::chrono::steady_clock::now();
  Output out = RunPatch(args);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << published << " bytes at " << kib_per_second << " KiB/s";
}

TEST_F(HttpInstallTest, PointerSwitchedDuringASessionDoesNotMixVersions) {
  Output out = RunPatch(Args(nginx_->http_url("releases")), "callback 3", [](pid_t) { SetCurrent("v2"); });
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");
  out = RunPatch(Args(nginx_->http_url("releases")));
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version2()), "");
}

TEST_F(HttpInstallTest, UntrustworthyServersNeverMarkWrongBytesDone) {
  // A server that answers every range with the whole file.
  Output out = RunPatch(Args(nginx_->http_url("norange/releases")));
  EXPECT_NE(out.status, 0) << out.text;
  // A pointer naming a release that is not there.
  SetCurrent("v9");
  out = RunPatch(Args(nginx_->http_url("releases")));
  EXPECT_NE(out.status, 0) << out.text;
  // Afterwards a good server completes the same directory byte for byte.
  SetCurrent("v1");
  out = RunPatch(Args(nginx_->http_url("releases")));
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");
}

TEST_F(HttpInstallTest, CutConnectionIsRetriedAndBrokenServerFailsCleanly) {
  devhost::DevHost host(published_->file("www"));
  ASSERT_GT(host.Start(), 0);
  const std::string url = host.BaseUrl() + "releases";
  devhost::Fault cut;
  cut.drop_after = 4;  // inside the first request, whatever its size
  cut.once = true;
  host.SetFault("/releases/v1/main.pack", cut);
  Output out = RunPatch(Args(url));
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");
  // The cut request was asked for again.
  std::map<std::string, int> asked;
  int repeated = 0;
  for (const auto& line : host.Requests())
    if (line.find("main.pack") != std::string::npos && ++asked[line] == 2) ++repeated;
  EXPECT_GE(repeated, 1) << ::testing::PrintToString(host.Requests());

  // A pack server that always fails: the session fails, the next good run completes.
  SetCurrent("v2");
  devhost::Fault broken;
  broken.status = 500;
  host.SetFault("/releases/v2/main.pack", broken);
  out = RunPatch(Args(url));
  EXPECT_NE(out.status, 0) << out.text;
  host.ClearFaults();
  out = RunPatch(Args(url));
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version2()), "");
}

// What went wrong on the web server is the session's result, with its own text; a redirect
// to a host the base URL's rule does not allow is never asked for.
TEST_F(HttpInstallTest, WebServerFaultsEndWithTheirOwnResult) {
  devhost::DevHost host(published_->file("www"));
  ASSERT_GT(host.Start(), 0);
  const std::string url = host.BaseUrl() + "releases";
  devhost::Fault error;
  error.status = 500;
  devhost::Fault moved;
  moved.redirect = "http://2130706433:" + std::to_string(host.port()) + "/releases/elsewhere/main.pack";
  struct Case {
    const char* what;
    const devhost::Fault* fault;
    const char* result;
  } cases[] = {
      {"an error status", &error, "result 42: the web server answered with an error status"},
      {"a redirect to 127.0.0.1 as one number", &moved, "result 44: the web server redirected to a URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.ClearFaults();
    host.ClearRequests();
    host.SetFault("/releases/v1/main.pack", *c.fault);
    fs::remove_all(game_);
    Output out = RunPatch(Args(url));
    EXPECT_EQ(out.text.find("network time-out"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find(c.result), std::string::npos) << out.text << Log();
    for (const auto& line : host.Requests()) EXPECT_EQ(line.find("elsewhere"), std::string::npos) << line;
  }
}

// A web server that answers the speed test's probe wrongly is named by its answer, not
// reported as no server at all (36).
TEST_F(HttpInstallTest, ABadCurrentFileEndsWithItsOwnResult) {
  const fs::path www = published_->path() / "www";
  fs::create_directories(www / "bad");
  std::ofstream(www / "bad" / "current") << "../releases/v1\n";
  fs::create_directories(www / "none");
  devhost::DevHost host(www);
  ASSERT_GT(host.Start(), 0);
  struct Case {
    const char* base;
    int status;
    const char* result;
  } cases[] = {
      {"bad", 45, "result 45: the web server's current file names no release folder"},
      {"none", 42, "result 42: the web server answered with an error status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    fs::remove_all(game_);
    Output out = RunPatch(Args(host.BaseUrl() + c.base));
    EXPECT_EQ(out.status, c.status) << out.text << Log();
    EXPECT_NE(out.text.find(c.result), std::string::npos) << out.text;
  }
}

TEST_F(HttpInstallTest, StopEndsTransfersInFlight) {
  // 2 KiB a second: the install is still downloading when the stop comes.
  fs::create_directories(published_->file("www/slow"));
  fs::remove(published_->file("www/slow/releases"));
  fs::create_directory_symlink(published_->file("www/releases"), published_->file("www/slow/releases"));
  using Clock = std::chrono::steady_clock;
  Clock::time_point stopped;
  Output out = RunPatch(Args(nginx_->http_url("slow/releases")), "callback 3", [&stopped](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped = Clock::now();
    ::kill(pid, SIGTERM);
  });
  EXPECT_EQ(out.status, patch::kResultStopped) << out.text;
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(3));
  // The next run continues to a byte-correct install.
  out = RunPatch(Args(nginx_->http_url("releases")));
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");
}

// With a release key a web server's release is checked exactly like a patch server's: the
// manifest and its signature come from beside main.dir, and what does not verify is refused
// with 39 before anything of it is installed.
TEST_F(HttpInstallTest, SignedReleasesAreVerified) {
  MinisignKey key(work_.file("release"));
  ASSERT_TRUE(key.ok());
  const fs::path www = published_->path() / "www";
  const auto copy_release = [&](const std::string& base, const std::string& from) {
    const fs::path folder = www / base / "v1";
    fs::create_directories(folder);
    for (const char* name : {"main.dir", "main.pack", "main.packblock", "main.release"})
      fs::copy_file(www / "releases" / from / name, folder / name, fs::copy_options::overwrite_existing);
    WriteAll((www / base / "current").string(), "v1\n");
    return folder;
  };
  const fs::path good = copy_release("signed", "v1");
  ASSERT_TRUE(key.Sign((good / "main.release").string(), (good / "main.release.minisig").string()));
  // The manifest altered after signing.
  const fs::path altered = copy_release("altered", "v1");
  std::string manifest = ReadAll((altered / "main.release").string());
  manifest.replace(manifest.find("version 0x"), 12, "version 0x07");
  WriteAll((altered / "main.release").string(), manifest);
  fs::copy_file(good / "main.release.minisig", altered / "main.release.minisig");
  // Another version's signed manifest beside v1's files.
  const fs::path mixed = copy_release("mixed", "v1");
  fs::copy_file(www / "releases" / "v2" / "main.release", mixed / "main.release",
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(key.Sign((mixed / "main.release").string(), (mixed / "main.release.minisig").string()));
  // No signature at all.
  copy_release("unsigned", "v1");

  for (const char* base : {"altered", "mixed", "unsigned"}) {
    SCOPED_TRACE(base);
    std::vector<std::string> args = Args(nginx_->http_url(base));
    args.insert(args.end(), {"--release-key", key.PublicLine()});
    Output out = RunPatch(args);
    EXPECT_EQ(out.status, patch::kResultRelease) << out.text << Log();
    EXPECT_FALSE(fs::exists(game_ + "/main.dir")) << "a refused directory file replaced nothing";
  }
  std::vector<std::string> args = Args(nginx_->http_url("signed"));
  args.insert(args.end(), {"--release-key", key.PublicLine()});
  Output out = RunPatch(args);
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version1()), "");

  // A later version installed fresh: its groups still hold the earlier members' placeholders,
  // which the manifest does not list.
  const fs::path later = www / "signed2" / "v2";
  fs::create_directories(later);
  for (const char* name : {"main.dir", "main.pack", "main.packblock", "main.release"})
    fs::copy_file(www / "releases" / "v2" / name, later / name);
  WriteAll((www / "signed2" / "current").string(), "v2\n");
  ASSERT_TRUE(key.Sign((later / "main.release").string(), (later / "main.release.minisig").string()));
  fs::remove_all(game_);
  args = Args(nginx_->http_url("signed2"));
  args.insert(args.end(), {"--release-key", key.PublicLine()});
  out = RunPatch(args);
  ASSERT_EQ(out.status, 0) << out.text << Log();
  EXPECT_EQ(VerifyInstall(game_, Version2()), "");
}

TEST_F(HttpInstallTest, PlainHttpToAnotherHostIsRefused) {
  Output out = RunPatch({"--dir", game_, "--url", "http://releases.brimvale.example/r"});
  EXPECT_EQ(out.status, 2) << out.text;
}

}  // namespace
}  // namespace brimvale::testing
