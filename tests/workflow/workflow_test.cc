// The workflow's state machine on the message layer, with a recording view and fake workers,
// speed test and engine.
#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/app_context.h"
#include "core/strings.h"
#include "launch/game_launch.h"
#include "launch/platform_login.h"
#include "platform/event_loop.h"
#include "support/main_loop.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;

using testing::StepUntil;

// Lets queued posts run (timers of 300 ms and more stay quiet meanwhile).
void Pump() {
  // Fifty turns also give a handler's own follow-up posts a chance to run. This suits checks that
  // nothing happens, where there is no condition for StepUntil to wait for.
  for (int i = 0; i < 50; ++i) platform::RunEventLoopOnce(false);
}

// The view, its panels and the services all append to one log, so a test can compare the order of
// calls made on different objects.
struct Log {
  std::vector<std::string> lines;
  void Add(std::string line) { lines.push_back(std::move(line)); }
  bool Has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The first match counts, and a line that was not logged gives -1, which sorts before each real
  // index.
  int IndexOf(const std::string& line) const {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  }
};

// The workflow owns the panel and may destroy it at a change of state. The values are therefore
// written through pointers into FakeView, where a test can still read them afterwards.
class FakePanel : public ProgressView {
 public:
  FakePanel(Log* log, std::string* text, int* position, bool* marquee)
      : log_(log), text_(text), position_(position), marquee_(marquee) {
    log_->Add("panel+");
  }
  ~FakePanel() override { log_->Add("panel-"); }
  void SetText(const std::string& text) override { *text_ = text; }
  void SetPosition(int percent) override { *position_ = percent; }
  void SetMarquee(bool on) override { *marquee_ = on; }
  void HideBar() override { log_->Add("hide-bar"); }

 private:
  Log* log_;
  std::string* text_;
  int* position_;
  bool* marquee_;
};

class FakeView : public WorkflowView {
 public:
  // Each new panel writes to the same three fields, so a value set through an earlier panel stays
  // visible until the next one overwrites it.
  std::unique_ptr<ProgressView> CreateProgressPanel() override {
    return std::make_unique<FakePanel>(&log, &text, &position, &marquee);
  }
  void ShowNoticeLayout() override { log.Add("notice-layout"); }
  void ShowLoginLayout() override { log.Add("login-layout"); }
  bool Navigate(const std::string& url) override {
    log.Add("navigate " + url);
    return true;
  }
  void SetTaskbarProgress(TaskbarProgress state, int percent) override {
    taskbar.push_back({state, percent});
  }
  void EnsureCancelEnabled() override { log.Add("cancel-enabled"); }
  // Answers are used up from the front. With none left the result is false, the same as Cancel, so
  // a test that sets no answers follows the path that ends the launcher.
  bool AskRetry(const std::string& question) override {
    questions.push_back(question);
    log.Add("question");
    if (answers.empty()) return false;
    bool retry = answers.front();
    answers.pop_front();
    return retry;
  }
  void RequestClose() override {
    ++closes;
    log.Add("close");
  }
  void HideMainWindow() override { log.Add("hide"); }
  // The hook runs between the two log lines, as messages would be handled inside a modal dialog.
  // Whatever the workflow does too early then shows up before "settings closed".
  void RunSettingsDialog(const std::string& path) override {
    log.Add("settings " + path);
    if (while_settings_open) while_settings_open();
    log.Add("settings closed");
  }

  Log log;
  std::string text;
  // The start value lies outside 0 to 100, so a position that was never set cannot pass for a real
  // percentage.
  int position = -100;
  bool marquee = false;
  std::vector<std::pair<TaskbarProgress, int>> taskbar;
  std::vector<std::string> questions;
  std::deque<bool> answers;
  int closes = 0;
  std::function<void()> while_settings_open;  // the dialog's nested loop
};

// An engine thread driven by the test: it runs until the test lets it finish or a stop request
// arrives (unless it is told to ignore stop requests).
class FakeEngineThread : public EngineThread {
 public:
  // Shared by the test, the FakeEngineThread and the running thread. Once the thread runs, the
  // mutex guards the flags and the codes. The condition variable signals both ways: new codes and
  // stop requests to the thread, and its end to Stop.
  struct Control {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop_requested = false;
    bool ignore_stop = false;
    std::deque<int> codes;  // to send through the callback, in order
    bool ended = false;
    std::thread thread;
  };

  explicit FakeEngineThread(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  ~FakeEngineThread() override = default;

  // Waiting releases the mutex, so the thread can see the request and finish. The result is true
  // if it ended within the timeout, at once if it had ended before, and false if it is still
  // running.
  bool Stop(int timeout_ms) override {
    std::unique_lock<std::mutex> lock(control_->mutex);
    control_->stop_requested = true;
    control_->cv.notify_all();
    return control_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return control_->ended; });
  }

 private:
  std::shared_ptr<Control> control_;
};

class FakeServices : public WorkflowServices {
 public:
  // Destroying a joinable std::thread terminates the program, so the thread is made to end and
  // joined here. ignore_stop has to be cleared as well, or the join could wait forever. The lock
  // is released before the join because the thread needs the mutex to leave its loop. Only the
  // latest engine is covered: a test that starts several joins the earlier ones itself.
  ~FakeServices() override {
    if (control && control->thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(control->mutex);
        control->ignore_stop = false;
        control->stop_requested = true;
      }
      control->cv.notify_all();
      control->thread.join();
    }
  }

  bool StartBootstrap(TargetId controller) override {
    ++bootstraps;
    bootstrap_target = controller;
    log->Add("bootstrap");
    return bootstrap_ok;
  }
  // A restarted workflow tests its servers again, and without the reset the hosts of the previous
  // round would still be in the list.
  void ResetCandidates() override { candidates.clear(); }
  int AddCandidate(const std::string& host, uint32_t port) override {
    candidates.push_back(host + ":" + std::to_string(port));
    return 0;
  }
  int AddUrlCandidate(const std::string& url, const std::string& ca_file) override {
    candidates.push_back(url + (ca_file.empty() ? "" : " ca=" + ca_file));
    return 0;
  }
  int StartSpeedTest() override { return candidates.empty() ? 3 : 0; }
  int SpeedTestPercent() override { return percent; }
  void FinishSpeedTest() override { log->Add("finish-speed-test"); }
  int CountReachableHosts() override { return reachable; }

  // Each code of the script is sent when the test pushes it; a stop request ends the thread
  // with the result 27 unless it is ignored.
  std::unique_ptr<EngineThread> StartEngine(EngineCallback callback) override {
    // Counted before engine_ok is looked at, so a start that fails is included.
    ++engines;
    log->Add("engine");
    if (!engine_ok) return nullptr;
    control = std::make_shared<Control>();
    // The flag is copied when the engine starts, so a test has to set ignore_stop on the services
    // before it reaches the patching state.
    control->ignore_stop = ignore_stop;
    // The thread holds its own reference, so the mutex and the queue outlive both the EngineThread
    // object and a later replacement of control.
    std::shared_ptr<Control> c = control;
    control->thread = std::thread([c, callback] {
      std::unique_lock<std::mutex> lock(c->mutex);
      while (true) {
        // Queued codes go first, even when a stop is pending. With ignore_stop set, only a code
        // wakes the thread.
        c->cv.wait(lock, [&] { return !c->codes.empty() || (c->stop_requested && !c->ignore_stop); });
        if (!c->codes.empty()) {
          int code = c->codes.front();
          c->codes.pop_front();
          // The mutex is not held during the callback, so the test can call Send, Stop or
          // EngineEnded while a report is being delivered.
          lock.unlock();
          callback(code);
          lock.lock();
          // kCallbackFinished and codes above kCallbackVerifying end the session. After the others
          // the thread waits for more.
          if (code == patch::kCallbackFinished || code > patch::kCallbackVerifying) break;
          continue;
        }
        lock.unlock();
        callback(patch::kResultNoConnection);
        lock.lock();
        break;
      }
      // Set only after the last callback has returned. A test that sees EngineEnded therefore
      // knows that the final report has been handed over, though the main loop may still have to
      // process it.
      c->ended = true;
      c->cv.notify_all();
    });
    return std::make_unique<FakeEngineThread>(control);
  }
  // Needs an engine that has been started, because control is null until then. Codes are queued,
  // so several calls in a row are delivered in that order and none is lost.
  void Send(int code) {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->codes.push_back(code);
    control->cv.notify_all();
  }
  // Lets the thread obey a stop that was requested earlier. It does not request one itself.
  void Release() {
    std::lock_guard<std::mutex> lock(control->mutex);
    control->ignore_stop = false;
    control->cv.notify_all();
  }
  bool EngineEnded() {
    std::lock_guard<std::mutex> lock(control->mutex);
    return control->ended;
  }

  uint32_t GetProgress(uint32_t* bytes) override {
    *bytes = progress_bytes;
    return progress_percent;
  }
  void WriteProgressFile() override { log->Add("progress-file"); }
  void WriteProgressFigure(uint32_t percent) override {
    log->Add("progress-figure " + std::to_string(percent));
  }
  bool LaunchGame(const LaunchParameters& parameters) override {
    launched.push_back(parameters.login());
    log->Add("launch");
    return launch_ok;
  }
  bool StartUpdater(const std::string& updater, const std::string& launcher) override {
    log->Add("updater " + updater + " " + launcher);
    // A failed start leaves its reason in errno, as StartUpdaterProcess does for a program that
    // does not exist.
    if (!updater_ok) errno = ENOENT;
    return updater_ok;
  }
  // Only logs and returns, so the test goes on with the same controller after the workflow has
  // asked for the exit.
  void ExitNow(int code) override { log->Add("exit " + std::to_string(code)); }
  void OpenInUserBrowser(const std::string& url) override { log->Add("outside " + url); }

  Log* log = nullptr;
  bool bootstrap_ok = true;
  int bootstraps = 0;
  TargetId bootstrap_target = 0;
  std::vector<std::string> candidates;
  int percent = 0;
  int reachable = 1;
  bool engine_ok = true;
  bool ignore_stop = false;
  int engines = 0;
  using Control = FakeEngineThread::Control;
  std::shared_ptr<Control> control;
  uint32_t progress_bytes = 0;
  uint32_t progress_percent = 0;
  bool launch_ok = true;
  bool updater_ok = true;
  std::vector<PlatformLogin> launched;
};

// Receives what is posted or sent to host.id() and passes it to the current controller. While
// controller is null, messages are dropped with the result 0. This lets a test take a controller
// away or replace it.
class Host : public MessageTarget {
 public:
  LParam HandleMessage(uint32_t message, WParam wparam, LParam lparam) override {
    LParam result = 0;
    if (controller != nullptr) controller->HandleMessage(message, wparam, lparam, &result);
    return result;
  }
  WorkflowController* controller = nullptr;
};

WorkflowSettings TestSettings() {
  WorkflowSettings s;
  s.notice_host = "127.0.0.1:8001";
  s.platform_host = "127.0.0.1:8002";
  s.platform_domain = "zem.example";
  s.handover_hosts = {"handover.example"};
  // The three forms a host can take: without a port, with a port, and a bracketed IPv6 address
  // with a port.
  s.patch_hosts = {"patch1.example", "patch2.example:9001", "[::1]:9002"};
  s.application_directory = "/opt/brimvale/";
  s.module_path = "/opt/brimvale/BrimvaleLauncher";
  s.game_directory = "/opt/brimvale/game/";
  return s;
}

// The only server has the alias s1 in lower case, while the hand-over URL asks for S1. A launch
// from that URL therefore also shows that the alias is matched without regard to case.
std::unique_ptr<GameServerList> ServerList(std::vector<GameServerList::Address> addresses) {
  auto list = std::make_unique<GameServerList>();
  list->addresses = std::move(addresses);
  list->zones["zone"].push_back(GameServerList::Server("10.1.1.1", "7000", "First", "1", "s1", 1, 0));
  return list;
}

// Carries all five parameters: qid, server_id, sign, time and isAdult. With only the first two, a
// page on the same host counts as an ordinary step of the login.
const char* kHandOver =
    "http://handover.example/login?qid=42&server_id=S1&sign=abc&time=1700000000&isAdult=1";

class WorkflowTest : public ::testing::Test {
 protected:
  WorkflowTest() {
    services.log = &view.log;
    controller = std::make_unique<WorkflowController>(&host, &view, &services, TestSettings());
    host.controller = controller.get();
  }
  // The controller goes first, while the view and the services it points to still exist. The
  // members then go in reverse order, so services can join its engine thread before the view's log
  // disappears.
  ~WorkflowTest() override {
    controller.reset();
    host.controller = nullptr;
  }

  // There is no state before the first restart message, nor after SetState(nullptr). Both read as
  // "none".
  std::string StateName() const { return controller->state() ? controller->state()->name() : "none"; }
  bool WaitState(const std::string& name) {
    return StepUntil([&] { return StateName() == name; });
  }
  // Hands the timer message straight to the controller, so the tests decide when a timer fires and
  // do not wait for the real one. The effect of the tick itself is there when the call returns,
  // but what it posts still needs the loop.
  void Tick(uint32_t timer) { controller->HandleMessage(kTimerMessage, timer, 0, nullptr); }

  // 1124 through the speed test into the patching state.
  void ToPatching() {
    // A workflow that is already under way accepts this message too and goes back to the bootstrap
    // state, so a test can call the helper again. services.percent stays at 100 afterwards.
    PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
    ASSERT_TRUE(WaitState("BootstrapState"));
    PostObject(host.id(), kMsgServerList, 0, ServerList({{"127.0.0.1", "9000"}}));
    ASSERT_TRUE(WaitState("ServerTestState"));
    services.percent = 100;
    Tick(kTimerSpeedTest);
    ASSERT_TRUE(WaitState("PatchingState"));
  }
  // The order matters. The engine's end shows that its report was handed over, Pump lets the
  // controller process it, and only the next patching tick acts on it by changing the state.
  void ToLogin() {
    ToPatching();
    services.Send(patch::kCallbackFinished);
    ASSERT_TRUE(StepUntil([&] { return services.EngineEnded(); }));
    Pump();
    Tick(kTimerPatching);
    ASSERT_TRUE(WaitState("PlatformLoginState"));
  }

  Host host;
  FakeView view;
  FakeServices services;
  std::unique_ptr<WorkflowController> controller;
};

TEST_F(WorkflowTest, TypicalStartFromFirstMessageToTheGame) {
  PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
  ASSERT_TRUE(WaitState("BootstrapState"));
  EXPECT_TRUE(view.log.Has("navigate http://127.0.0.1:8001/Zem/gamenotice/"));
  EXPECT_LT(view.log.IndexOf("notice-layout"), view.log.IndexOf("bootstrap"));
  EXPECT_EQ(services.bootstrap_target, host.id());
  EXPECT_TRUE(view.marquee);

  // The worker's status text arrives by send, its progress by post.
  const std::string status = LoadText(kTextCheckingVersion);
  // A send is handled before it returns, so the pointer into status stays valid for as long as it
  // is needed and the text can be checked without pumping.
  SendMessage(host.id(), kMsgStatusText, 0, reinterpret_cast<LParam>(status.c_str()));
  EXPECT_EQ(view.text, status);
  // A progress of -1 means that no percentage is known, which the taskbar shows as indeterminate.
  PostMessage(host.id(), kMsgProgress, static_cast<WParam>(-1), 0);
  Pump();
  EXPECT_EQ(view.taskbar.back().first, TaskbarProgress::kIndeterminate);

  PostObject(host.id(), kMsgServerList, 0,
             ServerList({{"127.0.0.1", "9000"}, {"127.0.0.2", "1024"}, {"127.0.0.3", "http"}}));
  ASSERT_TRUE(WaitState("ServerTestState"));
  EXPECT_FALSE(view.marquee);  // the bootstrap state turned it off on its way out
  // Only a numeric port above 1024 is usable. Port 9000 stays, while 1024 itself and the word
  // "http" are dropped.
  EXPECT_EQ(services.candidates, std::vector<std::string>{"127.0.0.1:9000"});
  EXPECT_EQ(view.text, kSpeedTestStatusText);
  services.percent = 50;
  Tick(kTimerSpeedTest);
  Pump();
  EXPECT_EQ(view.position, 50);
  services.percent = 100;
  Tick(kTimerSpeedTest);
  ASSERT_TRUE(WaitState("PatchingState"));
  EXPECT_TRUE(view.log.Has("finish-speed-test"));
  EXPECT_TRUE(view.log.Has("cancel-enabled"));

  services.Send(patch::kCallbackConnecting);
  ASSERT_TRUE(StepUntil([&] { return view.text == LoadText(kTextConnecting); }));
  EXPECT_TRUE(view.marquee);
  services.Send(patch::kCallbackDownloading);
  // These 6120 bytes are just short of 6 KB. The status line below shows 5 KB because the division
  // by 1024 rounds down.
  services.progress_bytes = 5 * 1024 + 1000;
  services.progress_percent = 42;
  // The marquee stops once the downloading report has been processed. Only after that does a tick
  // show the bytes and the percentage.
  ASSERT_TRUE(StepUntil([&] { return !view.marquee; }));
  Tick(kTimerPatching);
  Pump();
  EXPECT_EQ(view.text, "正在下载游戏所需文件，请稍候……\r\n  (5 KB)");
  EXPECT_EQ(view.position, 42);
  EXPECT_EQ(view.taskbar.back(), std::make_pair(TaskbarProgress::kNormal, 42));

  services.Send(patch::kCallbackFinished);
  // The report only changes the text. The state changes at the following tick of the patching
  // timer.
  ASSERT_TRUE(StepUntil([&] { return view.text == LoadText(kTextDownloadComplete); }));
  Tick(kTimerPatching);
  ASSERT_TRUE(WaitState("PlatformLoginState"));
  EXPECT_TRUE(view.log.Has("progress-file"));
  EXPECT_TRUE(view.log.Has("login-layout"));
  EXPECT_EQ(view.log.lines.back(), "navigate http://127.0.0.1:8002/gamelogin_s.html");

  // An ordinary page of the login flow, then the hand-over.
  controller->OnNavigateComplete("http://handover.example/login?qid=42&server_id=S1");
  Pump();
  // The page lacks sign, time and isAdult, so it is neither a hand-over nor an error, and no
  // question appears.
  EXPECT_TRUE(services.launched.empty());
  controller->OnNavigateComplete(kHandOver);
  ASSERT_TRUE(StepUntil([&] { return view.closes == 1; }));
  ASSERT_EQ(services.launched.size(), 1u);
  EXPECT_EQ(services.launched[0].server.alias, "s1");
  EXPECT_EQ(services.launched[0].qid, "42");
  EXPECT_TRUE(view.questions.empty());

  // A later hand-over before the close does not start a second game.
  controller->OnNavigateComplete(kHandOver);
  Pump();
  EXPECT_EQ(services.launched.size(), 1u);
}

TEST_F(WorkflowTest, DefaultPatchHostsWhenTheListGivesNoUsableAddress) {
  // The first list is empty. The second has entries, but their ports are 1024, 80 and empty, so
  // none can be used. Both must fall back to the configured patch hosts.
  const std::vector<std::vector<GameServerList::Address>> lists = {
      {}, {{"127.0.0.1", "1024"}, {"127.0.0.2", "80"}, {"127.0.0.3", ""}}};
  for (const auto& addresses : lists) {
    PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
    ASSERT_TRUE(WaitState("BootstrapState"));
    PostObject(host.id(), kMsgServerList, 0, ServerList(addresses));
    ASSERT_TRUE(WaitState("ServerTestState"));
    // A host without a port gets 8089, a given port is kept, and the IPv6 address loses its
    // brackets. Exactly three entries in the second round also show that the candidates were
    // reset, or there would be six.
    EXPECT_EQ(services.candidates,
              (std::vector<std::string>{"patch1.example:8089", "patch2.example:9001", "::1:9002"}));
  }
}

TEST_F(WorkflowTest, ReleaseUrlsAreProbedBesideTheListsServers) {
  WorkflowSettings s = TestSettings();
  s.patch_urls = {"https://cdn.example/releases", "http://127.0.0.1:8080/r"};
  s.ca_file = "/etc/brimvale/ca.pem";
  // The host lets go of the old controller before the assignment below destroys it, so no message
  // can reach it on the way out.
  host.controller = nullptr;
  controller = std::make_unique<WorkflowController>(&host, &view, &services, s);
  host.controller = controller.get();
  PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
  ASSERT_TRUE(WaitState("BootstrapState"));
  PostObject(host.id(), kMsgServerList, 0, ServerList({{"127.0.0.1", "9000"}}));
  ASSERT_TRUE(WaitState("ServerTestState"));
  // The list's server comes first, then the release URLs in their configured order, each with the
  // CA file, even the plain http one. The default patch hosts are left out because the list gave a
  // usable address.
  EXPECT_EQ(services.candidates, (std::vector<std::string>{
                                     "127.0.0.1:9000", "https://cdn.example/releases ca=/etc/brimvale/ca.pem",
                                     "http://127.0.0.1:8080/r ca=/etc/brimvale/ca.pem"}));
}

TEST_F(WorkflowTest, QuestionsRetryRestartsAndCancelEnds) {
  PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
  ASSERT_TRUE(WaitState("BootstrapState"));

  // Server list not obtained: Retry starts again with the version check.
  view.answers = {true};
  PostMessage(host.id(), kMsgServerListFailed, 0, 0);
  // Counts the bootstraps because the state's name would not show the restart: it is
  // BootstrapState before and after.
  ASSERT_TRUE(StepUntil([&] { return services.bootstraps == 2; }));
  EXPECT_EQ(view.questions.back(), LoadText(kTextServersRetry));
  EXPECT_EQ(view.closes, 0);

  // No patch server reachable: Cancel (or closing the box) ends the launcher.
  services.reachable = 0;
  PostObject(host.id(), kMsgServerList, 0, ServerList({{"127.0.0.1", "9000"}}));
  ASSERT_TRUE(WaitState("ServerTestState"));
  services.percent = 100;
  Tick(kTimerSpeedTest);
  // The single answer was used by the first question, so the view now answers Cancel, and the
  // launcher is asked to close without having started an engine.
  ASSERT_TRUE(StepUntil([&] { return view.closes == 1; }));
  EXPECT_EQ(view.questions.back(), LoadText(kTextNoDownloadServer));
  EXPECT_EQ(services.engines, 0);
}

TEST_F(WorkflowTest, EngineErrorShowsItsTextAndCountsDownToARestart) {
  ToPatching();
  services.Send(patch::kCallbackConnecting);
  services.Send(patch::kResultNoSpaceUpgrade);
  ASSERT_TRUE(WaitState("RetryCountdownState"));
  EXPECT_TRUE(view.log.Has("hide-bar"));
  const std::string error = "游戏自动更新时磁盘空间不能少于 600 MB";
  EXPECT_EQ(view.text, error + "\r\n10 秒后重试 ...");
  // The display starts at 10 when the state is entered. Nine ticks take it from 9 down to 1
  // without a restart. The tenth shows 0 and starts the workflow again.
  for (int left = 9; left >= 1; --left) {
    Tick(kTimerCountdown);
    EXPECT_EQ(view.text, error + "\r\n" + std::to_string(left) + " 秒后重试 ...");
  }
  EXPECT_EQ(services.bootstraps, 1);
  Tick(kTimerCountdown);
  EXPECT_EQ(view.text, error + "\r\n0 秒后重试 ...");
  ASSERT_TRUE(StepUntil([&] { return services.bootstraps == 2; }));
  EXPECT_EQ(StateName(), "BootstrapState");
}

// A refused release would be refused again: no countdown, the status line says the launcher
// stops there, and only the player's Retry starts the workflow again (Cancel ends it).
TEST_F(WorkflowTest, RefusedReleaseStopsAndOffersARetry) {
  // Retry for the first run, Cancel for the second.
  view.answers = {true, false};
  const std::string expected =
      "游戏更新未通过发布签名或文件校验，错误代码：39\r\n不会自动重试：请检查下载服务器后点击重试。";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ToPatching();
    services.Send(patch::kResultRelease);
    ASSERT_TRUE(StepUntil([&] { return view.questions.size() == static_cast<size_t>(run); }));
    EXPECT_EQ(view.questions.back(), expected);
    EXPECT_EQ(view.text, expected);
    EXPECT_TRUE(view.log.Has("hide-bar"));
    // Gives a countdown the chance to appear, so that the check of the state name below means
    // something.
    Pump();
    EXPECT_NE(StateName(), "RetryCountdownState");
    ASSERT_TRUE(StepUntil([&] { return services.EngineEnded(); }));
    // The second run replaces services.control, and the old thread must be joined before its
    // Control is destroyed. Waiting for EngineEnded first keeps the join short.
    services.control->thread.join();
    if (run == 1) {
      ASSERT_TRUE(StepUntil([&] { return services.bootstraps == 2; }));  // Retry
    }
  }
  // The first run starts one bootstrap, Retry the second, and ToPatching in the second run the
  // third. The Cancel after that adds none and asks for the close instead.
  EXPECT_EQ(services.bootstraps, 3);
  EXPECT_EQ(view.closes, 1);
}

// The hand-over arrives while the Setting dialog is open: the game starts only after the dialog
// has closed (so it reads what OK saved), once, and the launcher then ends.
TEST_F(WorkflowTest, HandOverDuringTheSettingDialogStartsTheGameAfterIt) {
  ToLogin();
  // Stands in for messages that arrive inside the dialog's own loop. The hand-over comes twice
  // because a page may complete more than once, and it must still give a single launch.
  view.while_settings_open = [&] {
    controller->OnNavigateComplete(kHandOver);
    controller->OnNavigateComplete(kHandOver);
    Pump();
    EXPECT_TRUE(services.launched.empty());
    EXPECT_EQ(view.closes, 0);
  };
  controller->OnCommand(kCmdSetting);
  // Checked without pumping: the pending hand-over is carried out before OnCommand returns,
  // directly after the dialog has closed.
  ASSERT_EQ(services.launched.size(), 1u);
  EXPECT_LT(view.log.IndexOf("settings closed"), view.log.IndexOf("launch"));
  EXPECT_EQ(view.closes, 1);
  Pump();
  EXPECT_EQ(services.launched.size(), 1u);
}

TEST(WorkflowSettingsTest, FromTheContext) {
  AppContext context;
#ifdef _WIN32
  context.application_directory = "C:\\bv\\";
  context.module_path = "C:\\bv\\BrimvaleLauncher.exe";
  // Each pair holds the configured directory and the expected one. An absolute path is kept, a
  // relative one is joined to the application directory, and slashes of either kind become
  // backslashes.
  const std::pair<const char*, const char*> directories[] = {{"C:\\bv\\", "C:\\bv\\"},
                                                             {"game/", "C:\\bv\\game\\"},
                                                             {"D:\\srv\\game\\", "D:\\srv\\game\\"},
                                                             {"D:/srv/game/", "D:\\srv\\game\\"},
                                                             {"game\\", "C:\\bv\\game\\"},
                                                             {"game\\data\\", "C:\\bv\\game\\data\\"}};
#else
  context.application_directory = "/opt/bv/";
  context.module_path = "/opt/bv/BrimvaleLauncher";
  // The same rules with forward slashes: a configuration written with backslashes has to work here
  // too.
  const std::pair<const char*, const char*> directories[] = {{"/opt/bv/", "/opt/bv/"},
                                                             {"game/", "/opt/bv/game/"},
                                                             {"/srv/game/", "/srv/game/"},
                                                             {"game\\", "/opt/bv/game/"},
                                                             {"game\\data\\", "/opt/bv/game/data/"}};
#endif
  context.config.services.platform_domain = "Zem.Example";
  for (const auto& [configured, expected] : directories) {
    context.config.game_directory = configured;
    WorkflowSettings s = WorkflowSettings::FromContext(context);
    EXPECT_EQ(s.game_directory, expected) << configured;
    // The domain is configured in mixed case above and must come out in lower case. No patch hosts
    // are configured, so the three below are the defaults.
    EXPECT_EQ(s.platform_domain, "zem.example");
    EXPECT_EQ(s.patch_hosts.size(), 3u);
  }
}

TEST(WorkflowTexts, EngineErrorTexts) {
  // The numbers in the texts are the results' own: the player quotes them.
  const std::pair<patch::Result, std::string> cases[] = {
      {patch::kResultNoSpaceInstall, "游戏首次运行时磁盘空间不能少于 1200 MB"},
      {patch::kResultNoSpaceUpgrade, "游戏自动更新时磁盘空间不能少于 600 MB"},
      {patch::kResultNoSpaceAfter, "游戏运行需至少 300 MB磁盘空间"},
      {patch::kResultNoSpaceCompact, "游戏更新过程中遇到问题，错误代码：9"},
      {patch::kResultNoHost, "游戏更新过程中遇到问题，错误代码：36"},
      {patch::kResultHttpWrongRange, "下载服务器返回了错误的数据范围，错误代码：40"},
      {patch::kResultHttpWholeFile, "下载服务器不支持分段下载，错误代码：41"},
      {patch::kResultHttpErrorStatus, "下载服务器暂时不可用或拒绝了请求，错误代码：42"},
      {patch::kResultHttpShortBody, "下载服务器的数据传输不完整，错误代码：43"},
      {patch::kResultHttpRedirect, "下载服务器重定向到了不被允许的地址，错误代码：44"},
      {patch::kResultHttpBadCurrent, "下载服务器没有指明当前版本，错误代码：45"},
      {static_cast<patch::Result>(46), "游戏更新过程中遇到问题，错误代码：46"},  // a code of a later engine
  };
  // Three of the disk space results name the megabytes needed. kResultNoSpaceCompact does not and
  // gets the general text with its number, and so does 46, which has no text of its own.
  for (const auto& [code, text] : cases) EXPECT_EQ(EngineErrorText(code), text) << code;
  // A file or folder that could not be made names itself on a second line.
  const platform::WriteFailure failure{"/games/bv/main.mapdata", EISDIR};
  EXPECT_EQ(EngineErrorText(patch::kResultOpenFile, failure),
            "游戏更新过程中遇到问题，错误代码：29\r\nIs a directory: /games/bv/main.mapdata");
  EXPECT_EQ(EngineErrorText(patch::kResultMoveFile, failure),
            "游戏更新过程中遇到问题，错误代码：32\r\nIs a directory: /games/bv/main.mapdata");
  EXPECT_EQ(EngineErrorText(patch::kResultWriteFile, failure),
            "游戏更新过程中遇到问题，错误代码：30\r\nIs a directory: /games/bv/main.mapdata");
  EXPECT_EQ(EngineErrorText(patch::kResultReadFile, failure),
            "游戏更新过程中遇到问题，错误代码：31\r\nIs a directory: /games/bv/main.mapdata");
  EXPECT_EQ(
      EngineErrorText(patch::kResultWriteFile, platform::WriteFailure{"/games/bv/data/world.pak", ENOSPC}),
      "游戏更新过程中遇到问题，错误代码：30\r\n磁盘已满: /games/bv/data/world.pak");
  // Only the open, write, read and move results use the failure. A checksum error ignores it even
  // when one is passed, and an empty failure adds no second line.
  EXPECT_EQ(EngineErrorText(patch::kResultDirChecksum, failure), "游戏更新过程中遇到问题，错误代码：33");
  EXPECT_EQ(EngineErrorText(patch::kResultOpenFile, platform::WriteFailure{}),
            "游戏更新过程中遇到问题，错误代码：29");
}

// A repair reads the installed files back before it connects: the status line says so.
TEST_F(WorkflowTest, RepairShowsVerifyingUntilTheEngineConnects) {
  ToPatching();
  services.Send(patch::kCallbackVerifying);
  ASSERT_TRUE(StepUntil([&] { return view.text == LoadText(kTextVerifying); }));
  // No percentage is known while files are being verified, so the bar runs as a marquee.
  EXPECT_TRUE(view.marquee);
  EXPECT_EQ(view.text, "正在校验已安装的游戏文件，请稍候……");
  services.Send(patch::kCallbackConnecting);
  EXPECT_TRUE(StepUntil([&] { return view.text == LoadText(kTextConnecting); }));
}

TEST_F(WorkflowTest, CancelWhilePatchingStopsTheEngineFirst) {
  ToPatching();
  services.Send(patch::kCallbackConnecting);
  StepUntil([&] { return view.text == LoadText(kTextConnecting); });
  controller->OnCommand(kCmdCancel);
  // No pumping is needed here: the command waits in Stop until the thread has ended, and only then
  // asks for the close.
  EXPECT_TRUE(services.EngineEnded());
  EXPECT_EQ(view.closes, 1);
  // The stopped session's last report (27) belongs to an ended session: no countdown.
  Pump();
  // The view's RequestClose only counts, so the state stays where it was. A late report that was
  // taken as an error would have moved it to the countdown.
  EXPECT_EQ(StateName(), "PatchingState");
  EXPECT_TRUE(view.questions.empty());
}

// The progress file keeps the figure the player saw as it changes, and a stop, a close or an
// engine error never replaces it with the 100 % of the stopped session's end.
TEST_F(WorkflowTest, ProgressFileKeepsTheShownFigureAcrossAStop) {
  for (const char* end : {"cancel", "close", "engine error"}) {
    SCOPED_TRACE(end);
    // A new controller for each way of ending, so that each round starts without a state and with
    // no figure written yet.
    controller = std::make_unique<WorkflowController>(&host, &view, &services, TestSettings());
    host.controller = controller.get();
    view.log.lines.clear();
    ToPatching();
    services.Send(patch::kCallbackDownloading);
    // Four ticks give two writes. The 0 is not written, 42 is written once although it is seen
    // twice, and 43 is written as a new figure.
    for (uint32_t figure : {0u, 42u, 42u, 43u}) {
      services.progress_percent = figure;
      Tick(kTimerPatching);
    }
    if (std::string(end) == "cancel") {
      controller->OnCommand(kCmdCancel);
    } else if (std::string(end) == "close") {
      controller->OnCommand(kCmdClose);
    } else {
      services.Send(patch::kResultFetchItem);
      ASSERT_TRUE(WaitState("RetryCountdownState"));
    }
    // Leaving the state is the last moment at which a final figure could be written, so it happens
    // before the log is examined.
    controller->SetState(nullptr);
    std::vector<std::string> written;
    for (const std::string& line : view.log.lines) {
      // The prefix matches "progress-file" as well as "progress-figure", so a completed session's
      // write would turn up in the list and fail the comparison.
      if (line.rfind("progress-", 0) == 0) written.push_back(line);
    }
    EXPECT_EQ(written, (std::vector<std::string>{"progress-figure 42", "progress-figure 43"}));
    ASSERT_TRUE(StepUntil([&] { return services.EngineEnded(); }));
    // The next round replaces services.control, which must not be destroyed with its thread still
    // joinable.
    services.control->thread.join();
  }
}

TEST_F(WorkflowTest, EngineThatIgnoresTheStopIsLeftAfterOneSecond) {
  services.ignore_stop = true;
  ToPatching();
  auto start = std::chrono::steady_clock::now();
  controller->OnCommand(kCmdClose);
  auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves some room below the one second wait for the engine. The upper bound is
  // wide so that a loaded machine does not fail the test.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(view.closes, 1);
  // The close was counted just above, so its index is at least 0. A greater index for "hide"
  // therefore proves both that the window was hidden and that this came after the request to
  // close.
  EXPECT_GT(view.log.IndexOf("hide"), view.log.IndexOf("close"));

  // The state goes while its thread still runs; the thread's reports arrive later and are
  // dropped, and the fields it writes are still there.
  controller->SetState(nullptr);
  // The thread delivers these although a stop is already pending, because it takes queued codes
  // before it looks at the request.
  services.Send(patch::kCallbackDownloading);
  services.Send(patch::kResultBlockFile);
  services.Release();
  ASSERT_TRUE(StepUntil([&] { return services.EngineEnded(); }));
  Pump();
  EXPECT_EQ(StateName(), "none");
  EXPECT_TRUE(view.questions.empty());
}

TEST_F(WorkflowTest, EngineThreadThatCannotStartAsksAndRetryWritesTheProgressFileFirst) {
  services.engine_ok = false;
  view.answers = {true};
  // PatchingState is reached even though the engine cannot start. The question is asked from
  // there.
  ToPatching();
  ASSERT_TRUE(StepUntil([&] { return services.bootstraps == 2; }));
  EXPECT_EQ(view.questions, std::vector<std::string>{LoadText(kTextThreadStartFailed)});
  int written = view.log.IndexOf("progress-file");
  ASSERT_GE(written, 0);
  // Compared with the last line because "bootstrap" is logged twice, and IndexOf would find the
  // first one, from before the question.
  EXPECT_LT(written, static_cast<int>(view.log.lines.size()) - 1);
  EXPECT_EQ(view.log.lines.back(), "bootstrap");
}

TEST_F(WorkflowTest, NavigationsOutsideTheLoginAreIgnoredAndHandOverFailuresAsk) {
  PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
  ASSERT_TRUE(WaitState("BootstrapState"));
  // There is no server list yet in this state, so even a complete hand-over is ignored.
  controller->OnNavigateComplete(kHandOver);
  Pump();
  EXPECT_TRUE(services.launched.empty());
  EXPECT_TRUE(view.questions.empty());

  ToLogin();
  // Complete but the alias is missing: the question names it.
  controller->OnNavigateComplete(
      "http://HANDOVER.example:8080/x?qid=1&server_id=nope&sign=s&time=2&isAdult=0");
  // The host matches although it is written in capitals and has a port, so this is a hand-over,
  // and the unknown alias leads to a question. With no answer prepared, the launcher is asked to
  // close.
  ASSERT_TRUE(StepUntil([&] { return view.questions.size() == 1; }));
  EXPECT_EQ(view.questions[0], "服务器别名\"nope\"未找到！");
  EXPECT_EQ(view.closes, 1);

  // Another host is no hand-over at all.
  controller->OnNavigateComplete("http://other.example/x?qid=1&server_id=S1&sign=s&time=2&isAdult=0");
  Pump();
  EXPECT_EQ(view.questions.size(), 1u);

  // The game that cannot start asks 1043.
  services.launch_ok = false;
  // The earlier request to close was only counted, so the controller is still in its login state
  // and accepts another hand-over.
  controller->OnNavigateComplete(kHandOver);
  ASSERT_TRUE(StepUntil([&] { return view.questions.size() == 2; }));
  EXPECT_EQ(view.questions[1], LoadText(kTextGameStartFailed));
}

// Every state that holds the server list examines a completed navigation, not only the login.
TEST_F(WorkflowTest, HandOverIsExaminedInEveryStateWithAServerList) {
  PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
  ASSERT_TRUE(WaitState("BootstrapState"));
  PostObject(host.id(), kMsgServerList, 0, ServerList({{"127.0.0.1", "9000"}}));
  ASSERT_TRUE(WaitState("ServerTestState"));
  // An unknown alias is used on purpose: the question proves that the page was examined, and no
  // game is started that would end the workflow here.
  controller->OnNavigateComplete("http://handover.example/x?qid=1&server_id=nope&sign=s&time=2&isAdult=0");
  ASSERT_TRUE(StepUntil([&] { return view.questions.size() == 1; }));
  EXPECT_EQ(view.questions[0], "服务器别名\"nope\"未找到！");

  services.percent = 100;
  Tick(kTimerSpeedTest);
  ASSERT_TRUE(WaitState("PatchingState"));
  // The engine is still running at this point, and the hand-over launches the game without waiting
  // for it.
  controller->OnNavigateComplete(kHandOver);
  ASSERT_TRUE(StepUntil([&] { return services.launched.size() == 1; }));
  EXPECT_EQ(services.launched[0].server.alias, "s1");
}

TEST_F(WorkflowTest, NewWindowsOfThePlatformStayInside) {
  const std::pair<const char*, NewWindowAction> cases[] = {
      {"http://zem.example/pay", NewWindowAction::kInside},
      {"HTTPS://Www.ZEM.Example:8443/a", NewWindowAction::kInside},
      {"http://user:pw@pay.zem.example/", NewWindowAction::kInside},
      {"http://notzem.example/", NewWindowAction::kOutside},
      {"http://zem.example.evil.test/", NewWindowAction::kOutside},
      {"https://evil.test/?r=http://zem.example/", NewWindowAction::kOutside},
      {"http://zem.example@evil.test/", NewWindowAction::kOutside},
      {"javascript:alert(1)", NewWindowAction::kRefused},
      {"file:///etc/passwd", NewWindowAction::kRefused},
      {"ftp://evil.test/x", NewWindowAction::kRefused},
  };
  // A window stays inside if its host is the platform domain or ends with a dot and that domain,
  // whatever the case, port or user name. A host that merely ends in the same letters is outside,
  // as is one where the domain stands before the @ or in the query. Schemes other than http and
  // https are refused.
  for (const auto& [url, action] : cases) {
    view.log.lines.clear();
    EXPECT_EQ(controller->OnNewWindow(url), action) << url;
    // Inside and outside each log exactly one line with the URL unchanged. A refused one must
    // reach neither the view nor the user's browser.
    std::string expected = action == NewWindowAction::kInside    ? std::string("navigate ") + url
                           : action == NewWindowAction::kOutside ? std::string("outside ") + url
                                                                 : std::string();
    if (expected.empty()) {
      EXPECT_TRUE(view.log.lines.empty()) << url;
    } else {
      EXPECT_EQ(view.log.lines, std::vector<std::string>{expected}) << url;
    }
  }
}

TEST_F(WorkflowTest, SelfUpdateStartsTheUpdaterAndEndsOrAsks) {
  PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
  ASSERT_TRUE(WaitState("BootstrapState"));
  PostMessage(host.id(), kMsgUpdaterReady, 0, 0);
  ASSERT_TRUE(StepUntil([&] { return view.log.Has("exit 0"); }));
  EXPECT_TRUE(view.log.Has("updater /opt/brimvale/ziroredezevivevi_zi.exe /opt/brimvale/BrimvaleLauncher"));
  EXPECT_TRUE(view.questions.empty());

  // The first round ended in an exit that was only logged, so the same controller can be told
  // again that the updater is ready, this time with a start that fails.
  services.updater_ok = false;
  PostMessage(host.id(), kMsgUpdaterReady, 0, 0);
  ASSERT_TRUE(StepUntil([&] { return view.questions.size() == 1; }));
  EXPECT_EQ(view.questions[0], LoadText(kTextSelfUpdateRetry));
  // The successful round leaves by ExitNow and does not ask for a close. The one counted here
  // comes from the question answered with Cancel.
  EXPECT_EQ(view.closes, 1);
}

TEST_F(WorkflowTest, ProgressReachesStateAndTaskbar) {
  PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
  ASSERT_TRUE(WaitState("BootstrapState"));
  // Entering the bootstrap state may already have set the taskbar, and only the four values below
  // are to be compared.
  view.taskbar.clear();
  for (int v : {-1, 0, 37, 100}) PostMessage(host.id(), kMsgProgress, static_cast<WParam>(v), 0);
  Pump();
  // -1 gives an indeterminate bar, 0 clears the taskbar's progress, and 37 and 100 are shown as
  // they are.
  EXPECT_EQ(view.taskbar, (std::vector<std::pair<TaskbarProgress, int>>{{TaskbarProgress::kIndeterminate, 0},
                                                                        {TaskbarProgress::kNone, 0},
                                                                        {TaskbarProgress::kNormal, 37},
                                                                        {TaskbarProgress::kNormal, 100}}));
  EXPECT_EQ(view.position, 100);
  EXPECT_FALSE(view.marquee);
}

TEST_F(WorkflowTest, CommandsSettingsAndCancelInEveryState) {
  // Sent before the first restart message, so the command has to work without a state. The path is
  // the game directory followed by the name of the configuration file.
  controller->OnCommand(kCmdSetting);
  EXPECT_TRUE(view.log.Has("settings /opt/brimvale/game/GameClient.config"));
  controller->OnCommand(kCmdCancel);  // before the first 1124
  EXPECT_EQ(view.closes, 1);
  ToLogin();
  controller->OnCommand(kCmdCancel);
  EXPECT_EQ(view.closes, 2);
  // Cancel is the player's own decision, so neither without a state nor during the login does it
  // ask for a retry.
  EXPECT_TRUE(view.questions.empty());
}

TEST_F(WorkflowTest, BootstrapThatCannotStartAsks) {
  services.bootstrap_ok = false;
  PostMessage(host.id(), kMsgRestartWorkflow, 0, 0);
  // The question gets Cancel because no answer is prepared. With Retry the bootstrap would fail
  // again and ask once more.
  ASSERT_TRUE(StepUntil([&] { return view.closes == 1; }));
  EXPECT_EQ(view.questions, std::vector<std::string>{LoadText(kTextThreadStartFailed)});
}

}  // namespace
}  // namespace brimvale
