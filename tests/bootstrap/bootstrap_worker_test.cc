// The bootstrap worker against the development web host, with its messages received on a GLib
// main loop as the controller would receive them.
#include "bootstrap/bootstrap_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "bootstrap/server_list.h"
#include "core/journal.h"
#include "core/strings.h"
#include "minisign_fixture.h"
#include "platform/environment.h"
#include "platform/event_loop.h"
#include "platform/version_record.h"
#include "support/temp_dir.h"
#include "support/dev_host.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevHost;
using Fault = testing::DevHostFault;
using testing::MinisignKey;
using testing::TempDir;

constexpr char kServerList[] = R"(<list>
  <server ip="127.0.0.1" port="8089"/>
  <server ip="127.0.0.1" port="7000" zone="1" name="one" ver="1.0" alias="s1"/>
</list>)";

// The controller's side: records every message in arrival order.
class Controller : public MessageTarget {
 public:
  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override {
    switch (message) {
      case BootstrapWorker::kStatusTextMessage: {
        std::string text = reinterpret_cast<const char*>(lparam);
        for (TextId id :
             {kTextCheckingVersion, kTextUpdateDownloaded, kTextFetchingServers, kTextDownloadingUpdate}) {
          if (text == LoadText(id)) text = "T" + std::to_string(id);
        }
        // The update host cannot be reached: T1090 with the seconds to the next try.
        for (int seconds = 1; seconds <= 5; ++seconds) {
          char line[512];
          std::snprintf(line, sizeof line, LoadText(kTextUpdateHostUnreachable).c_str(), seconds);
          if (text == line) text = "T1090:" + std::to_string(seconds);
        }
        Add(text);
        break;
      }
      case BootstrapWorker::kProgressMessage: {
        int percent = static_cast<int>(static_cast<intptr_t>(wparam));
        percents.push_back(percent);
        // Runs of progress collapse to one "P"; busy (-1) stays visible.
        if (percent == -1) {
          Add("P-1");
        } else if (Back() != "P") {
          Add("P");
        }
        break;
      }
      case BootstrapWorker::kUpdaterReadyMessage:
        Add("U");
        done = true;
        break;
      case BootstrapWorker::kServerListFailedMessage:
        Add("F");
        done = true;
        break;
      case BootstrapWorker::kServerListMessage:
        list = TakePayload<GameServerList>(lparam);
        Add("L");
        done = true;
        break;
      default: Add("?" + std::to_string(message));
    }
    return 0;
  }
  void Add(const std::string& entry) { log += log.empty() ? entry : " " + entry; }
  // Last entry of the log.
  std::string_view Back() const { return std::string_view(log).substr(log.rfind(' ') + 1); }

  std::string log;
  std::vector<int> percents;
  std::unique_ptr<GameServerList> list;
  bool done = false;
};

bool RunLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::RunEventLoopOnce(false);
    std::this_thread::sleep_for(200us);
  }
  while (platform::RunEventLoopOnce(false)) {
  }
  return true;
}

// The variable that names the temporary directory.
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

Fault MakeFault(const char* spec) {
  Fault fault;
  EXPECT_TRUE(testing::ParseDevHostFault(spec, &fault)) << spec;
  return fault;
}

class BootstrapWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ASSERT_TRUE(platform::UnsetEnvironment(name));
    }
    ASSERT_TRUE(platform::SetEnvironment(kTempVariable, tmp_.path().string()));
    ClearJournalForTesting();
    BootstrapWorker::ForgetRejectedUpdateForTesting();
    ASSERT_TRUE(key_.ok());
    // The running launcher is 1.0.0.1.
    site_.Write("launcher/BrimvaleLauncher",
                "\x7f"
                "ELF..." +
                    platform::EncodeVersionRecord({1, 0, 0, 1}) + "...");
    SetRemoteVersion("brimvalelauncher.exe 1.0.0.1\n");
    site_.Write("web/update/serverlist.xml", kServerList);
    site_.Write("web/update/ziroredezevivevi_zi.exe", updater_);
    ASSERT_TRUE(SignUpdater("1.0.0.2"));
    if (const std::string missing = testing::DevHostMissing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_GT(host_.Start(), 0);

    settings_.remote.protocol = kProtocolHttp;
    settings_.remote.host = "127.0.0.1";
    settings_.remote.port = static_cast<uint16_t>(host_.port());
    settings_.remote.timeout = 5;
    settings_.module_path = site_.file("launcher/BrimvaleLauncher");
    settings_.application_directory = app_.dir();
    settings_.update_key = key_.PublicLine();
  }
  void TearDown() override { EXPECT_TRUE(platform::UnsetEnvironment(kTempVariable)); }

  void SetRemoteVersion(const std::string& text) { site_.Write("web/update/filever.txt", text); }

  // Signs the served updater as the maker does, its trusted comment naming its version.
  bool SignUpdater(const std::string& version, bool prehashed = true, const MinisignKey* key = nullptr) {
    return (key ? *key : key_)
        .Sign(site_.file("web/update/ziroredezevivevi_zi.exe"),
              site_.file("web/update/ziroredezevivevi_zi.exe.minisig"), prehashed, "version " + version);
  }

  // Runs a whole worker (auto-delete, as the controller starts it) until its last message.
  void RunWorker() {
    auto* worker = new BootstrapWorker(controller_.id(), settings_, true);
    ASSERT_TRUE(worker->Start(0));
    ASSERT_TRUE(RunLoopUntil([&] { return controller_.done; })) << controller_.log;
  }

  // One pass on a thread of its own while this thread dispatches the messages.
  bool RunOnePass() {
    BootstrapWorker worker(controller_.id(), settings_, false);
    std::atomic<int> result{-1};
    std::thread pass([&] { result = worker.RunOnce() ? 1 : 0; });
    EXPECT_TRUE(RunLoopUntil([&] { return result.load() >= 0; }));
    pass.join();
    RunLoopUntil([] { return true; });
    return result == 1;
  }

  size_t Count(const std::string& request) const {
    size_t n = 0;
    for (const std::string& line : host_.Requests()) n += line == request;
    return n;
  }
  bool TempDirIsEmpty() const { return fs::is_empty(tmp_.path()); }

  const std::string updater_ = std::string(150000, 'n') + "#!new launcher";
  TempDir site_;
  TempDir app_;
  TempDir tmp_;
  MinisignKey key_{site_.file("release")};
  DevHost host_{site_.file("web")};
  Controller controller_;
  BootstrapSettings settings_;
};

TEST(ParseVersionTest, PacksUpToFourNumbers) {
  const std::pair<const char*, uint32_t> cases[] = {
      {" 1.0.0.1", 0x01000001},
      {"1.23", 0x01020300},
      {"1.2.300.4", 0x01022c04},
      {"1,2", 0x01000000},
      {"", 0},
      {"   \n", 0},
      {" 1 . 2 .3. 4", 0x01020304},
      {"1.2.3.4.5", 0x01020304},
      {"1.2.3", 0x01020300},
      {"2.", 0x02000000},
      {"1.x", 0x01000000},
      {"x1.2", 0},
      {"1.2.3.4 trailing", 0x01020304},
      {"256.257.0.1", 0x00010001},
      {"1.99", 0x01090900},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(ParseVersion(text), version) << text;
}

TEST(ParseSignedVersionTest, ReadsOnlyTheVersionForm) {
  const std::pair<const char*, uint32_t> good[] = {
      {"version 1.0.3.12", 0x0100030c},
      {"version 1.23", 0x01020300},
      {"version 2.0.0.1 launcher build 77", 0x02000001},
      {"version 7", 0x07000000},
  };
  for (const auto& [text, expected] : good) {
    uint32_t version = 0;
    EXPECT_TRUE(ParseSignedVersion(text, &version)) << text;
    EXPECT_EQ(version, expected) << text;
  }
  for (const char* text :
       {"", "release", "version", "version ", "Version 1.0.0.1", "version  1.0.0.1", "version .1",
        "version 1.0.0.1x", "timestamp:1700000000\tfile:updater", "file:x version 1.0.0.1"}) {
    uint32_t version = 0;
    EXPECT_FALSE(ParseSignedVersion(text, &version)) << text;
  }
}

TEST_F(BootstrapWorkerTest, EqualVersionFetchesTheServerList) {
  SetRemoteVersion("BRIMVALELAUNCHER.EXE 1.0.0.1\n");  // the name in capitals is accepted
  RunWorker();
  EXPECT_EQ(controller_.log, "P-1 T1008 P T1012 L");
  ASSERT_TRUE(controller_.list);
  EXPECT_EQ(controller_.list->addresses.size(), 1u);
  GameServerList::Server server;
  EXPECT_TRUE(controller_.list->FindByAlias("S1", &server));
  EXPECT_EQ(controller_.percents.back(), 100);
  EXPECT_EQ(Count("GET /update/ziroredezevivevi_zi.exe -"), 0u);
  EXPECT_NE(JournalText().find("Get file ver from remote: " + host_.BaseUrl() + "update/filever.txt"),
            std::string::npos);
  EXPECT_TRUE(TempDirIsEmpty());
}

TEST_F(BootstrapWorkerTest, OlderOrMissingRemoteVersionNeverUpdates) {
  for (const char* text :
       {"brimvalelauncher.exe 1.0.0.0", "brimvalelauncher.exe", "brimvalelauncher.exe 1,2"}) {
    SCOPED_TRACE(text);
    controller_.log.clear();
    controller_.done = false;
    SetRemoteVersion(text);
    RunWorker();
    EXPECT_EQ(controller_.log, "P-1 T1008 P T1012 L");
  }
  EXPECT_EQ(Count("HEAD /update/ziroredezevivevi_zi.exe -"), 0u);
}

TEST_F(BootstrapWorkerTest, NewerVersionWithAGoodSignatureIsPutInPlace) {
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    controller_.log.clear();
    controller_.done = false;
    ClearJournalForTesting();
    ASSERT_TRUE(SignUpdater("1.23", prehashed));
    app_.Write("ziroredezevivevi_zi.exe", "old updater");
    SetRemoteVersion("brimvalelauncher.exe 1.23\n");  // 1.2.3.0
    RunWorker();
    EXPECT_EQ(controller_.log, "P-1 T1008 P T1014 P T1010 U");
    EXPECT_EQ(app_.Read("ziroredezevivevi_zi.exe"), updater_);
#ifndef _WIN32
    EXPECT_EQ(fs::status(app_.file("ziroredezevivevi_zi.exe")).permissions() & fs::perms::mask,
              fs::perms(0755));
#endif
    EXPECT_EQ(std::distance(fs::directory_iterator(app_.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(TempDirIsEmpty());
    std::string journal = JournalText();
    EXPECT_NE(journal.find("BrimvaleLauncher.exe need upgrade, try to download"), std::string::npos);
    EXPECT_NE(journal.find("ZiroredeZevivevi_zi.exe download succeeded"), std::string::npos);
  }
}

TEST_F(BootstrapWorkerTest, RefusedUpdaterIsSkippedForTheRestOfTheRun) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* journal;
  };
  MinisignKey forger(site_.file("forger"));
  ASSERT_TRUE(forger.ok());
  const Case cases[] = {
      {"forged", [&] { SignUpdater("1.0.0.2", true, &forger); },
       "Updater signature check failed: signed with another key"},
      {"older updater replayed", [&] { SignUpdater("1.0.0.1"); },
       "Updater signature check failed: signed for version 0x01000001, the version file names 0x01000002"},
      {"newer updater than the version file", [&] { SignUpdater("1.0.0.3", false); },
       "Updater signature check failed: signed for version 0x01000003, the version file names 0x01000002"},
      {"no version in the comment",
       [&] {
         key_.Sign(site_.file("web/update/ziroredezevivevi_zi.exe"),
                   site_.file("web/update/ziroredezevivevi_zi.exe.minisig"));
       },
       "Updater signature check failed: the trusted comment names no version"},
      {"changed after signing", [&] { site_.Write("web/update/ziroredezevivevi_zi.exe", updater_ + "!"); },
       "Updater signature check failed: bad signature"},
      {"no signature", [&] { fs::remove(site_.file("web/update/ziroredezevivevi_zi.exe.minisig")); },
       "Updater signature check failed: malformed signature"},
      // A folder in the way: EISDIR here, access denied (EACCES) on Windows.
      {"unwritable directory", [&] { fs::create_directory(app_.file("ziroredezevivevi_zi.exe")); },
#ifdef _WIN32
       "Copy temp file to updater failed, error: 13, "},
#else
       "Copy temp file to updater failed, error: 21, "},
#endif
  };
  SetRemoteVersion("brimvalelauncher.exe 1.0.0.2\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fixture state for each case.
    site_.Write("web/update/ziroredezevivevi_zi.exe", updater_);
    ASSERT_TRUE(SignUpdater("1.0.0.2"));
    fs::remove_all(app_.file("ziroredezevivevi_zi.exe"));
    BootstrapWorker::ForgetRejectedUpdateForTesting();
    ClearJournalForTesting();
    host_.ClearRequests();
    controller_.log.clear();
    controller_.done = false;
    c.arrange();

    RunWorker();
    EXPECT_EQ(controller_.log, "P-1 T1008 P T1014 P T1012 L");
    EXPECT_FALSE(fs::is_regular_file(app_.file("ziroredezevivevi_zi.exe")));
    EXPECT_LE(std::distance(fs::directory_iterator(app_.path()), fs::directory_iterator()),
              1);  // no temporary name left
    EXPECT_TRUE(TempDirIsEmpty());
    EXPECT_NE(JournalText().find(c.journal), std::string::npos) << JournalText();

    // A restarted workflow does not fetch the refused file again.
    controller_.log.clear();
    controller_.done = false;
    RunWorker();
    EXPECT_EQ(controller_.log, "P-1 T1008 P T1012 L");
    EXPECT_EQ(Count("GET /update/ziroredezevivevi_zi.exe -"), 1u);
  }
}

TEST_F(BootstrapWorkerTest, WithoutAKeyTheUpdaterIsNotDownloaded) {
  settings_.update_key.clear();
  SetRemoteVersion("brimvalelauncher.exe 9.0.0.0\n");
  RunWorker();
  EXPECT_EQ(controller_.log, "P-1 T1008 P T1012 L");
  EXPECT_TRUE(host_.Requests() ==
              (std::vector<std::string>{"GET /update/filever.txt -", "GET /update/serverlist.xml -"}));
  EXPECT_NE(JournalText().find("no update key is configured"), std::string::npos);
  EXPECT_FALSE(fs::exists(app_.file("ziroredezevivevi_zi.exe")));
}

TEST_F(BootstrapWorkerTest, BrokenDownloadLeavesNothingAndStartsAfreshNextPass) {
  SetRemoteVersion("brimvalelauncher.exe 1.0.0.2\n");
  host_.SetFault("/update/ziroredezevivevi_zi.exe", MakeFault("drop-at=60000"));
  EXPECT_FALSE(RunOnePass());
  EXPECT_EQ(controller_.log, "P-1 T1008 P T1014 P");
  EXPECT_EQ(controller_.percents.back(), 40);  // 60000 of 150014 bytes
  EXPECT_TRUE(TempDirIsEmpty());               // the partial temporary file is gone
  EXPECT_TRUE(fs::is_empty(app_.path()));

  host_.ClearFaults();
  EXPECT_TRUE(RunOnePass());
  EXPECT_EQ(controller_.Back(), "U");
  EXPECT_EQ(Count("GET /update/ziroredezevivevi_zi.exe -"), 2u);  // each pass from byte 0
  EXPECT_EQ(app_.Read("ziroredezevivevi_zi.exe"), updater_);
}

TEST_F(BootstrapWorkerTest, SecondHostAnswersWhenTheFirstIsDown) {
  settings_.remote.host = "[::1]";  // nothing listens there on this port
  settings_.remote.host2 = "127.0.0.1";
  SetRemoteVersion("brimvalelauncher.exe 1.0.0.2\n");
  RunWorker();
  EXPECT_EQ(controller_.log, "P-1 T1008 P T1008 P T1014 P T1010 U");
  EXPECT_EQ(app_.Read("ziroredezevivevi_zi.exe"), updater_);
  std::string journal = JournalText();
  EXPECT_NE(journal.find("Get remote version info failed, error = 7"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Get file ver from remote: " + host_.BaseUrl()), std::string::npos);
}

TEST_F(BootstrapWorkerTest, InvalidVersionFilesGoToTheNextHost) {
  settings_.remote.host2 = "localhost";
  for (const char* text : {"otherlauncher.exe 1.0.0.2", "<html><body>404 Not Found</body></html>", ""}) {
    SCOPED_TRACE(text);
    ClearJournalForTesting();
    controller_.log.clear();
    SetRemoteVersion(text);
    EXPECT_FALSE(RunOnePass());  // both hosts serve the same bad file
    EXPECT_EQ(controller_.log, "P-1 T1008 P T1008 P");
    std::string journal = JournalText();
    size_t first = journal.find("Invalid content in filever file");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(journal.find("Invalid content in filever file", first + 1), std::string::npos);
  }
}

TEST_F(BootstrapWorkerTest, NoSecondHostAndTheFirstDownRepeatsThePass) {
  settings_.remote.port = 1;
  for (int pass = 0; pass < 2; ++pass) {
    controller_.log.clear();
    EXPECT_FALSE(RunOnePass());
    EXPECT_EQ(controller_.log, "P-1 T1008 P");
  }
}

TEST(BootstrapRetryTest, WaitsDoubleFrom100MsUpTo5s) {
  const std::pair<int, int> cases[] = {{1, 100},  {2, 200},  {3, 400},  {4, 800},     {5, 1600},
                                       {6, 3200}, {7, 5000}, {8, 5000}, {1000, 5000}, {INT_MAX, 5000}};
  for (auto [failed, delay] : cases) EXPECT_EQ(BootstrapWorker::RetryDelay(failed), delay) << failed;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A host that keeps failing fills the journal once; a change of how it fails adds one line; the
// pass that gets through journals as usual.
TEST_F(BootstrapWorkerTest, RepeatedFailuresJournalOnlyTheirChanges) {
  host_.SetFault("/update/filever.txt", MakeFault("drop-after=0"));
  BootstrapWorker worker(controller_.id(), settings_, false);
  std::vector<int> waits;
  std::atomic<int> result{-1};
  std::thread passes([&] {
    result = worker.RunPasses(20,
                              [&](int milliseconds) {
                                waits.push_back(milliseconds);
                                if (waits.size() == 3) {  // now the host answers, with the wrong file
                                  host_.ClearFaults();
                                  SetRemoteVersion("otherlauncher.exe 1.0.0.1");
                                } else if (waits.size() == 6) {
                                  SetRemoteVersion("brimvalelauncher.exe 1.0.0.1");
                                }
                              })
                 ? 1
                 : 0;
  });
  EXPECT_TRUE(RunLoopUntil([&] { return result.load() >= 0; }));
  passes.join();
  RunLoopUntil([] { return true; });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(waits, (std::vector<int>{100, 200, 400, 800, 1600, 3200}));
  std::string journal = JournalText();
  EXPECT_EQ(Occurrences(journal, "Get remote version info failed"), 1u) << journal;
  EXPECT_EQ(
      Occurrences(journal,
                  "Update check failed differently (pass 4, next in 800 ms): Get file ver from remote: " +
                      host_.BaseUrl() + "update/filever.txt | Invalid content in filever file\r\n"),
      1u)
      << journal;
  EXPECT_EQ(Occurrences(journal, "Invalid content in filever file"), 1u) << journal;
  EXPECT_EQ(Occurrences(journal, "Get file ver from remote: "), 3u)
      << journal;  // pass 1, the change, the last
  EXPECT_EQ(Occurrences(journal, "\r\n"), 4u) << journal;
  EXPECT_TRUE(controller_.list);
}

// While no update host answers, the player reads that it cannot be reached and in how many
// seconds the next try is, under a busy bar, the figure counting down each second of the wait;
// a host that answers (even with the wrong file) is not "unreachable".
TEST_F(BootstrapWorkerTest, UnreachableUpdateHostIsSaidWithTheNextTry) {
  host_.SetFault("/update/filever.txt", MakeFault("drop-after=0"));
  BootstrapWorker worker(controller_.id(), settings_, false);
  std::vector<int> waits;
  int waited = 0;
  std::atomic<int> result{-1};
  std::thread passes([&] {
    result = worker.RunPasses(
                 8,
                 [&](int milliseconds) {
                   waits.push_back(milliseconds);
                   waited += milliseconds;
                   if (waited == 100 + 200 + 400 + 800 + 1600 + 3200 + 5000) {  // the seventh wait is over
                     host_.ClearFaults();
                     SetRemoteVersion("otherlauncher.exe 1.0.0.1");
                   }
                 })
                 ? 1
                 : 0;
  });
  EXPECT_TRUE(RunLoopUntil([&] { return result.load() >= 0; }));
  passes.join();
  RunLoopUntil([] { return true; });
  EXPECT_EQ(result, 0);
  const std::vector<std::vector<int>> countdowns = {
      {1}, {1}, {1}, {1}, {2, 1}, {4, 3, 2, 1}, {5, 4, 3, 2, 1}};
  std::string expected;
  for (const std::vector<int>& countdown : countdowns) {
    expected += "P-1 T1008 P P-1 ";
    for (int seconds : countdown) expected += "T1090:" + std::to_string(seconds) + " ";
  }
  EXPECT_EQ(controller_.log, expected + "P-1 T1008 P");
  // The figure changes when a second is over: the first step is what is above whole seconds.
  // The host that answered is waited for in one.
  EXPECT_EQ(waits, (std::vector<int>{100, 200, 400, 800, 600, 1000, 200, 1000, 1000, 1000, 1000, 1000, 1000,
                                     1000, 1000, 5000}));
}

TEST_F(BootstrapWorkerTest, ServerListFailureIsPostedOnce) {
  host_.SetFault("/update/serverlist.xml", MakeFault("status=500"));
  RunWorker();
  EXPECT_EQ(controller_.log, "P-1 T1008 P T1012 F");
  std::this_thread::sleep_for(300ms);  // the worker has ended: nothing follows
  RunLoopUntil([] { return true; });
  EXPECT_EQ(controller_.log, "P-1 T1008 P T1012 F");
  EXPECT_TRUE(TempDirIsEmpty());

  // A well-formed answer without servers is an empty list, not a failure.
  host_.ClearFaults();
  site_.Write("web/update/serverlist.xml", "<html><body>maintenance</body></html>");
  controller_.log.clear();
  controller_.done = false;
  RunWorker();
  EXPECT_EQ(controller_.log, "P-1 T1008 P T1012 L");
  ASSERT_TRUE(controller_.list);
  EXPECT_TRUE(controller_.list->zones.empty());
  EXPECT_TRUE(controller_.list->addresses.empty());
}

TEST_F(BootstrapWorkerTest, UnreadableOwnVersionComparesWithTheBuiltInOne) {
  settings_.module_path = site_.file("launcher/missing");
  SetRemoteVersion(std::string("brimvalelauncher.exe ") + BRIMVALE_BUILD_FILE_VERSION);
  RunWorker();
  EXPECT_EQ(controller_.log, "P-1 T1008 P T1012 L");
  EXPECT_NE(JournalText().find("use the built-in version"), std::string::npos);

  controller_.log.clear();
  controller_.done = false;
  SetRemoteVersion("brimvalelauncher.exe 255.255.255.255");
  ASSERT_TRUE(SignUpdater("255.255.255.255"));
  RunWorker();
  EXPECT_EQ(controller_.Back(), "U");
}

}  // namespace
}  // namespace brimvale
