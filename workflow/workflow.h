// The launcher's workflow: a state machine on the user-interface thread that starts the
// bootstrap worker, runs the speed test and the patch engine, shows the platform's login page
// and hands a complete login over to the game start. Every failure the user can act on ends in
// one Retry/Cancel question.
//
// It knows no widget: the window side implements WorkflowView, the workers and the engine sit
// behind WorkflowServices, so the whole machine runs headless on the message layer.
// Thread-safety: UI thread only, except OnPatchStatus (engine thread), which only posts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bootstrap/server_list.h"
#include "core/message_loop.h"
#include "core/strings.h"
#include "patch/session_params.h"
#include "platform/file.h"

namespace brimvale {

struct AppContext;
class LaunchParameters;

// Messages to the controller window.
inline constexpr uint32_t kMsgRestartWorkflow = 1124;
inline constexpr uint32_t kMsgStatusText = 1125;  // sent; lparam: const char*, valid during the call
inline constexpr uint32_t kMsgProgress = 1126;    // wparam: percent, negative = busy
inline constexpr uint32_t kMsgUpdaterReady = 1127;
inline constexpr uint32_t kMsgPatchFinished = 1129;  // lparam: GameServerList*
inline constexpr uint32_t kMsgServerListFailed = 1130;
inline constexpr uint32_t kMsgLaunchGame = 1132;     // lparam: LaunchParameters*
inline constexpr uint32_t kMsgSpeedTestDone = 1133;  // wparam: reachable hosts; lparam: GameServerList*
inline constexpr uint32_t kMsgServerList = 1134;     // lparam: GameServerList*
inline constexpr uint32_t kMsgEngineError = 1136;    // lparam: EngineReport*
inline constexpr uint32_t kMsgTrayCallback = 1137;   // to the main window
inline constexpr uint32_t kMsgNavigated = 1138;      // lparam: std::string* (the URL)
// The engine's status texts, posted from the engine thread (lparam: EngineReport*).
inline constexpr uint32_t kMsgEngineStatus = 0x8001;
inline constexpr uint32_t kMsgCommand = 0x0111;  // wparam: command id in the low word

inline constexpr int kCmdOk = 1;
inline constexpr int kCmdCancel = 2;
inline constexpr int kCmdClose = 8;
inline constexpr int kCmdSetting = 100;

inline constexpr uint32_t kTimerPatching = 100;   // every 500 ms
inline constexpr uint32_t kTimerSpeedTest = 101;  // every 300 ms
inline constexpr uint32_t kTimerCountdown = 102;  // every 1000 ms

inline constexpr uint32_t kDefaultPatchPort = 8089;
inline constexpr int kEngineStopWaitMs = 1000;
inline constexpr size_t kErrorTextCapacity = 2048;  // characters, terminator included

inline constexpr const char* kUpdaterFileName = "ziroredezevivevi_zi.exe";
inline constexpr const char* kNoticePath = "/Zem/gamenotice/";
inline constexpr const char* kLoginPagePath = "/gamelogin_s.html";
inline constexpr const char* kGameSettingsFileName = "GameClient.config";
inline constexpr const char* kSpeedTestStatusText = "自动选择下载服务器……";
inline constexpr const char* kMissingServerFormat = "服务器别名\"%s\"未找到！";

// What the engine thread has to say, tagged with the session it belongs to. Owned by the
// message that carries it.
struct EngineReport {
  uint64_t session = 0;
  patch::Result code = patch::kResultSuccess;  // the session's result, for an error
  bool busy = false;
  bool has_text = false;
  std::string text;
};

// The status line of a progress state: one panel per state, gone with it.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual void SetPosition(int percent) = 0;
  virtual void SetMarquee(bool on) = 0;
  virtual void HideBar() = 0;
};

enum class TaskbarProgress { kNone, kNormal, kIndeterminate };

// The window side of the workflow.
class WorkflowView {
 public:
  virtual ~WorkflowView() = default;
  virtual std::unique_ptr<ProgressView> CreateProgressPanel() = 0;
  virtual void ShowNoticeLayout() = 0;
  virtual void ShowLoginLayout() = 0;
  // False when there is no browser.
  [[nodiscard]] virtual bool Navigate(const std::string& url) = 0;
  virtual void SetTaskbarProgress(TaskbarProgress state, int percent) = 0;
  // Enables the Cancel button, and the close button too when the controller window is enabled.
  virtual void EnsureCancelEnabled() = 0;
  // The modal Retry/Cancel question with the main window disabled while it is open; posted
  // messages keep being handled meanwhile. True for Retry; false for Cancel, closing the box,
  // or a close the workflow asked for while the box was open.
  [[nodiscard]] virtual bool AskRetry(const std::string& text) = 0;
  // Ends the launcher: the main window's close, which a dialog open at that moment must not
  // swallow.
  virtual void RequestClose() = 0;
  virtual void HideMainWindow() = 0;
  // The settings dialog, modal, main window disabled while it is open.
  virtual void RunSettingsDialog(const std::string& settings_path) = 0;
};

// The engine's session thread as the workflow holds it.
class EngineThread {
 public:
  virtual ~EngineThread() = default;  // neither waits nor stops
  // Asks the session to stop and waits up to timeout_ms for its thread. False when it has not
  // ended by then; it is left to finish on its own and takes nothing the launcher needs.
  [[nodiscard]] virtual bool Stop(int timeout_ms) = 0;
};

// Called on the engine thread with every state code and, last, the result.
using EngineCallback = std::function<void(int code)>;

// The workers, the engine and the processes the workflow starts.
class WorkflowServices {
 public:
  virtual ~WorkflowServices() = default;
  // A self-deleting bootstrap worker that reports to controller. False when it cannot start.
  [[nodiscard]] virtual bool StartBootstrap(TargetId controller) = 0;

  virtual void ResetCandidates() = 0;
  [[nodiscard]] virtual int AddCandidate(const std::string& host, uint32_t port) = 0;
  // A release base on a web server; ca_file: extra CA certificates for https ("" for none).
  [[nodiscard]] virtual int AddUrlCandidate(const std::string& url, const std::string& ca_file) = 0;
  [[nodiscard]] virtual int StartSpeedTest() = 0;
  virtual int SpeedTestPercent() = 0;
  virtual void FinishSpeedTest() = 0;
  virtual int CountReachableHosts() = 0;

  // Starts the session thread; null when it cannot be created. callback (and what it holds)
  // lives until the thread ends.
  virtual std::unique_ptr<EngineThread> StartEngine(EngineCallback callback) = 0;
  virtual uint32_t GetProgress(uint32_t* bytes) = 0;
  virtual void WriteProgressFile() = 0;
  // The progress file with the figure the player was shown, without polling the engine.
  virtual void WriteProgressFigure(uint32_t percent) = 0;

  [[nodiscard]] virtual bool LaunchGame(const LaunchParameters& parameters) = 0;
  // Starts the updater with "/t:" and the launcher's path; false with errno set on failure.
  [[nodiscard]] virtual bool StartUpdater(const std::string& updater_path,
                                          const std::string& launcher_path) = 0;
  // Ends the process at once with code (the self-update hand-over).
  virtual void ExitNow(int code) = 0;
  // A page's new window outside the platform's domain.
  virtual void OpenInUserBrowser(const std::string& url) = 0;
};

// The service endpoints and paths the workflow uses.
struct WorkflowSettings {
  std::string notice_host;    // host[:port]
  std::string platform_host;  // host[:port]
  std::string platform_domain;
  std::vector<std::string> handover_hosts;
  std::vector<std::string> patch_hosts;  // host[:port]; port 8089 when none is given
  std::vector<std::string> patch_urls;   // release bases on web servers, always probed
  std::string ca_file;                   // extra CA certificates for https:// patch URLs
  std::string application_directory;     // ends in "/"
  std::string module_path;
  std::string game_directory;  // ends in "/"; a relative one is taken from the application directory

  static WorkflowSettings FromContext(const AppContext& context);
};

class WorkflowController;

// One step of the workflow. The defaults do nothing.
class WorkflowState {
 public:
  virtual ~WorkflowState() = default;
  virtual void Enter() = 0;
  virtual void SetStatusText(const std::string& /*text*/) {}
  virtual void SetProgress(int /*percent*/) {}
  virtual void SetBusy(bool /*on*/) {}
  virtual void TakeServerList(std::unique_ptr<GameServerList> /*list*/) {}
  [[nodiscard]] virtual bool GetLaunchSelection(GameServerList::Server* /*out*/) { return false; }
  virtual int OnCancel() { return 0; }
  virtual int OnClose() { return 0; }
  virtual void OnTimer(uint32_t /*timer_id*/) {}
  virtual const GameServerList* GetServerList() const { return nullptr; }
  virtual const char* name() const = 0;
};

// A state with a status line in the backdrop.
class ProgressState : public WorkflowState {
 public:
  explicit ProgressState(WorkflowController* controller);
  ~ProgressState() override;
  void SetStatusText(const std::string& text) override;
  void SetProgress(int percent) override;
  void SetBusy(bool on) override;

 protected:
  WorkflowController* controller_;
  std::unique_ptr<ProgressView> panel_;
};

class BootstrapState : public ProgressState {
 public:
  using ProgressState::ProgressState;
  ~BootstrapState() override;
  void Enter() override;
  const char* name() const override { return "BootstrapState"; }
};

class ServerTestState : public ProgressState {
 public:
  ServerTestState(WorkflowController* controller, std::unique_ptr<GameServerList> list);
  ~ServerTestState() override;
  void Enter() override;
  void OnTimer(uint32_t timer_id) override;
  // The list until the speed test hands it on.
  const GameServerList* GetServerList() const override { return list_.get(); }
  const char* name() const override { return "ServerTestState"; }

 private:
  void Finish();
  std::unique_ptr<GameServerList> list_;
  bool timer_running_ = false;
};

// What the engine thread and the state share; held by both, so it outlives a state whose
// engine thread is still finishing.
struct EngineShared {
  TargetId controller = 0;
  uint64_t session = 0;
  std::atomic<bool> finished{false};
  std::atomic<int> last_code{1};
};

class PatchingState : public ProgressState {
 public:
  PatchingState(WorkflowController* controller, std::unique_ptr<GameServerList> list);
  ~PatchingState() override;
  void Enter() override;
  void OnTimer(uint32_t timer_id) override;
  int OnCancel() override;
  int OnClose() override;
  // The list until the finished session hands it on.
  const GameServerList* GetServerList() const override { return list_.get(); }
  const char* name() const override { return "PatchingState"; }

  // The engine's callback, on the engine thread: never waits for the UI thread.
  static void OnPatchStatus(EngineShared* shared, int code);

  uint64_t session() const { return shared_->session; }

 private:
  void StopEngine();
  void SaveShownProgress();
  std::shared_ptr<EngineShared> shared_;
  std::unique_ptr<EngineThread> engine_;
  bool engine_started_ = false;
  std::unique_ptr<GameServerList> list_;
  bool timer_running_ = false;
  uint32_t shown_percent_ = 0;  // the figure last polled and shown
  uint32_t saved_percent_ = 0;  // the figure in the progress file
};

class PlatformLoginState : public WorkflowState {
 public:
  PlatformLoginState(WorkflowController* controller, std::unique_ptr<GameServerList> list);
  void Enter() override;
  void TakeServerList(std::unique_ptr<GameServerList> list) override;
  const GameServerList* GetServerList() const override { return list_.get(); }
  const char* name() const override { return "PlatformLoginState"; }

 private:
  WorkflowController* controller_;
  std::unique_ptr<GameServerList> list_;
};

class RetryCountdownState : public ProgressState {
 public:
  RetryCountdownState(WorkflowController* controller, std::string error_text);
  ~RetryCountdownState() override;
  void Enter() override;
  void OnTimer(uint32_t timer_id) override;
  const char* name() const override { return "RetryCountdownState"; }

 private:
  void ShowText();
  std::string error_text_;
  int seconds_left_ = 10;
  bool timer_running_ = false;
};

// An engine error that another try of its own would only repeat (a refused release): the
// status line says so and the player is asked whether to try again.
class StoppedState : public ProgressState {
 public:
  StoppedState(WorkflowController* controller, std::string error_text);
  void Enter() override;
  const char* name() const override { return "StoppedState"; }

 private:
  std::string error_text_;
};

// What a page's new-window request turned into.
enum class NewWindowAction {
  kInside,   // the platform's own page: shown in the embedded browser
  kOutside,  // handed to the user's browser
  kRefused,  // neither: not http or https
};

// The error text for an engine result (kResultNoSpaceInstall: kTextNoSpaceInstall with 1200, ...).
std::string EngineErrorText(patch::Result code);
// The same, and for a file or folder that could not be created, written, read or renamed to
// (kResultOpenFile to kResultMoveFile), its reason (a full disk said as such) and path on a
// second line.
std::string EngineErrorText(patch::Result code, const platform::WriteFailure& failure);

// The lower-cased host of url (user info and port dropped); empty when it has none.
std::string UrlHostLower(const std::string& url);

// Whether host is domain or ends with "." + domain (host already lower-case).
bool HostInDomain(const std::string& host, const std::string& domain);

class WorkflowController {
 public:
  // window receives the workflow's messages and carries its timers; it forwards them to
  // HandleMessage. view and services outlive the controller.
  WorkflowController(MessageTarget* window, WorkflowView* view, WorkflowServices* services,
                     WorkflowSettings settings);
  ~WorkflowController();  // deletes the current state (which stops the engine)
  WorkflowController(const WorkflowController&) = delete;
  WorkflowController& operator=(const WorkflowController&) = delete;

  // The workflow's messages, commands and timers; false (and *result untouched) for others.
  bool HandleMessage(uint32_t message, WParam wparam, LParam lparam, LParam* result);
  void OnCommand(int id);

  // The browser's events (UI thread).
  void OnNavigateComplete(const std::string& url);
  NewWindowAction OnNewWindow(const std::string& url);

  void RestartWorkflow();
  void SetState(std::unique_ptr<WorkflowState> state);
  [[nodiscard]] bool StartSelfUpdate();
  // Ends the launcher: the running session is stopped, the window closes, the loop quits.
  void exitApp();
  void AskRetryOrExit(const std::string& text);
  void AskRetryOrExit(TextId string_id);

  WorkflowState* state() const { return state_.get(); }
  TargetId target() const { return window_->id(); }
  MessageTarget* window() const { return window_; }
  WorkflowView* view() const { return view_; }
  WorkflowServices* services() const { return services_; }
  const WorkflowSettings& settings() const { return settings_; }

  // The engine session whose reports are still wanted; 0 when none.
  uint64_t active_session() const { return active_session_; }
  void set_active_session(uint64_t session) { active_session_ = session; }

 private:
  void OnProgress(int value);
  void OnNavigated(std::unique_ptr<std::string> url);
  void OnLaunch(std::unique_ptr<LaunchParameters> parameters);

  void RunSettingsDialog();

  MessageTarget* window_;
  WorkflowView* view_;
  WorkflowServices* services_;
  WorkflowSettings settings_;
  std::unique_ptr<WorkflowState> state_;
  uint64_t active_session_ = 0;
  bool game_started_ = false;
  bool settings_open_ = false;
  // A hand-over while the Setting dialog is open: the game starts once the dialog has closed
  // (and saved), so it reads the settings the player chose.
  std::unique_ptr<LaunchParameters> held_launch_;
};

}  // namespace brimvale
