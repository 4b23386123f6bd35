/*
 * Runs the launcher as a chain of states, moved on by window messages: bootstrap, server speed
 * test, patching, platform login, then the game start. The controller owns the current state and
 * replaces it when a result message arrives; the server list travels from state to state as a
 * message payload. The engine's callback does not touch the state objects: it posts reports tagged
 * with a session number, and the controller drops those of an ended session. Failures lead to a
 * question, a countdown or a stopped state, and a retry goes back to bootstrap. A question can run
 * a nested message loop, so the asking state may be gone when it returns.
 */
#include "workflow/workflow.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "core/app_context.h"
#include "core/journal.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "launch/game_launch.h"
#include "launch/platform_login.h"
#include "platform/error.h"
#include "platform/file.h"

namespace brimvale {
namespace {

// Incremented before use, so the first session is 1 and 0 stays free to mean "no active session".
std::atomic<uint64_t> g_next_session{0};

// Formats with a text of our own string table as the format.
std::string FormatText(const char* format, ...) {
  char buffer[4 * kErrorTextCapacity];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = vsnprintf(buffer, sizeof buffer, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (n < 0) return std::string();
  // vsnprintf returns the length the whole text would need, even when it was cut. With a 10-byte
  // buffer and a 15-byte text, n is 15 but only 9 bytes are there to read.
  std::string_view text(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
  // The cut above can fall inside a multi-byte character, so the length to keep is worked out from
  // the bytes.
  return std::string(Utf8PrefixBytes(text, text.size()));
}

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the port stays as given when there is none.
void SplitHostPort(const std::string& text, std::string* host, uint32_t* port) {
  std::string rest;
  // "[::1]:8080" has its closing bracket at 4, so the host is "::1" without brackets and rest is
  // ":8080".
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // An unclosed bracket is not repaired: the whole text becomes the host and the port is
    // untouched.
    if (close == std::string::npos) {
      *host = text;
      return;
    }
    *host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    // Two colons and no brackets: a bare IPv6 literal without a port.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
      *host = text;
      return;
    }
    *host = text.substr(0, colon);
    rest = text.substr(colon);
  }
  // A lone ":" counts as no port. A number outside 1 to 65535 is dropped as well, so the caller's
  // preset port stands.
  if (rest.size() > 1 && rest[0] == ':') {
    int32_t value = ParseLeadingInt(rest.substr(1));
    if (value > 0 && value <= 65535) *port = static_cast<uint32_t>(value);
  }
}

}  // namespace

// ---- helpers ----

std::string EngineErrorText(patch::Result code) {
  std::string text;
  switch (code) {
    // The three space codes put a fixed number into their text; the other cases put the code
    // itself there.
    case patch::kResultNoSpaceInstall: text = FormatText(LoadText(kTextNoSpaceInstall).c_str(), 1200); break;
    case patch::kResultNoSpaceUpgrade: text = FormatText(LoadText(kTextNoSpaceUpgrade).c_str(), 600); break;
    case patch::kResultNoSpaceAfter: text = FormatText(LoadText(kTextNoSpaceAfter).c_str(), 300); break;
    case patch::kResultRelease:  // a release that failed its signature or a content hash
      text = FormatText(LoadText(kTextReleaseRefused).c_str(), code);
      break;
    // A web server's wrong answers, each with its own text.
    case patch::kResultHttpWrongRange: text = FormatText(LoadText(kTextHttpWrongRange).c_str(), code); break;
    case patch::kResultHttpWholeFile: text = FormatText(LoadText(kTextHttpWholeFile).c_str(), code); break;
    case patch::kResultHttpErrorStatus:
      text = FormatText(LoadText(kTextHttpErrorStatus).c_str(), code);
      break;
    case patch::kResultHttpShortBody: text = FormatText(LoadText(kTextHttpShortBody).c_str(), code); break;
    case patch::kResultHttpRedirect:  // to where the base URL's rule does not allow
      text = FormatText(LoadText(kTextHttpRedirect).c_str(), code);
      break;
    case patch::kResultHttpBadCurrent:  // a web server whose `current` names no release folder
      text = FormatText(LoadText(kTextHttpBadCurrent).c_str(), code);
      break;
    default: text = FormatText(LoadText(kTextUpdateError).c_str(), code); break;
  }
  return std::string(Utf8Prefix(text, kErrorTextCapacity - 1));
}

// Adds a second line, reason and path, to the text of the overload above. The range test relies on
// the numeric order of the result codes: a new code placed between kResultOpenFile and
// kResultMoveFile gets this line too. Without a recorded path the plain text is returned.
std::string EngineErrorText(patch::Result code, const platform::WriteFailure& failure) {
  std::string text = EngineErrorText(code);
  // A file or folder that cannot be made, written, read or renamed to: the player can act on
  // its name and why.
  if (code >= patch::kResultOpenFile && code <= patch::kResultMoveFile && !failure.path.empty()) {
    std::string reason;
    if (failure.error == ENOSPC) {
      reason =
          LoadText(kTextDiskFull);  // in the launcher's language: the one reason a player can fix at once
    } else if (const char* system = platform::ErrorText(failure.error)) {
      // A system without a text for the error still gives the player a number, from the branch
      // below.
      reason = system;
    } else {
      reason = "error " + std::to_string(failure.error);
    }
    // The reason first: a long path loses its middle in the status line, never the reason.
    text += "\r\n" + reason + ": " + failure.path;
  }
  // The first text may already fill most of the capacity, so the joined text is cut again; what
  // goes is its end, the tail of the path.
  return std::string(Utf8Prefix(text, kErrorTextCapacity - 1));
}

std::string UrlHostLower(const std::string& url) { return LowerAscii(UrlHost(url)); }

// Compares bytes, so both sides must already be in lower case. For "example.com", the host
// "a.example.com" passes: the suffix matches and a dot stands before it. "badexample.com" has the
// same suffix but a "d" there, and fails. The length test also refuses ".example.com", which has
// nothing before the dot.
bool HostInDomain(const std::string& host, const std::string& domain) {
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

WorkflowSettings WorkflowSettings::FromContext(const AppContext& context) {
  WorkflowSettings s;
  const ServiceSettings& services = context.config.services;
  s.notice_host = services.notice_host;
  s.platform_host = services.platform_host;
  // Lowered once here because HostInDomain is given a lowered host and does no folding itself.
  s.platform_domain = LowerAscii(services.platform_domain);
  s.handover_hosts = services.handover_hosts;
  s.patch_hosts = services.patch_hosts;
  s.patch_urls = services.patch_urls;
  s.ca_file = services.ca_file;
  s.application_directory = context.application_directory;
  s.module_path = context.module_path;
  // The same directory the engine and the game start use.
  s.game_directory = ResolveGameDirectory(context.config.game_directory, context.application_directory);
  return s;
}

// ---- ProgressState ----

ProgressState::ProgressState(WorkflowController* controller)
    : controller_(controller), panel_(controller->view()->CreateProgressPanel()) {}

ProgressState::~ProgressState() = default;

// The view may return no panel; this setter and the two below then do nothing, so the states need
// no check of their own.
void ProgressState::SetStatusText(const std::string& text) {
  if (panel_) panel_->SetText(text);
}

void ProgressState::SetProgress(int percent) {
  if (panel_) panel_->SetPosition(percent);
}

void ProgressState::SetBusy(bool on) {
  if (panel_) panel_->SetMarquee(on);
}

// ---- BootstrapState ----

BootstrapState::~BootstrapState() { SetBusy(false); }

void BootstrapState::Enter() {
  SetBusy(true);
  // The worker deletes itself; the controller never holds or stops it.
  if (!controller_->services()->StartBootstrap(controller_->target())) {
    LogLine("Bootstrap worker start failed");
    controller_->AskRetryOrExit(kTextThreadStartFailed);
  }
}

// ---- ServerTestState ----

ServerTestState::ServerTestState(WorkflowController* controller, std::unique_ptr<GameServerList> list)
    : ProgressState(controller), list_(std::move(list)) {}

// Matters when the state is replaced in mid-test; after Finish the flag is already false.
ServerTestState::~ServerTestState() {
  if (timer_running_) controller_->window()->KillTimer(kTimerSpeedTest);
}

void ServerTestState::Enter() {
  WorkflowServices* services = controller_->services();
  services->ResetCandidates();
  int added = 0;
  if (list_) {
    for (const GameServerList::Address& address : list_->addresses) {
      int32_t port = ParseLeadingInt(address.port);
      // Ports up to and including 1024 are skipped. Only candidates the service accepts, shown by
      // a 0, are counted, so a list of unusable addresses still leads to the fallback below.
      if (port > 1024 && services->AddCandidate(address.ip, static_cast<uint32_t>(port)) == 0) ++added;
    }
  }
  // The configured hosts stand in only when the server list gave no candidate at all.
  if (added == 0) {
    for (const std::string& entry : controller_->settings().patch_hosts) {
      std::string host;
      // Set anew for each entry, because SplitHostPort leaves the port alone when the entry names
      // none.
      uint32_t port = kDefaultPatchPort;
      SplitHostPort(entry, &host, &port);
      if (!host.empty()) services->AddCandidate(host, port);
    }
  }
  // Web servers of releases are the maker's own choice: ranked beside whatever else is offered.
  for (const std::string& url : controller_->settings().patch_urls)
    services->AddUrlCandidate(url, controller_->settings().ca_file);
  const bool started = services->StartSpeedTest() == 0;
  // Goes through the controller's OnProgress, which updates the taskbar together with the panel.
  PostMessage(controller_->target(), kMsgProgress, 0, 0);
  SetStatusText(kSpeedTestStatusText);
  if (!started) {
    // Nothing to probe: the test is over with no host reachable.
    Finish();
    // Going on would start a timer whose ticks could finish the test a second time.
    return;
  }
  timer_running_ = controller_->window()->SetTimer(kTimerSpeedTest, 300);
}

void ServerTestState::OnTimer(uint32_t timer_id) {
  // The controller hands timer messages to whichever state is current, so a tick may belong to
  // another state's timer.
  if (timer_id != kTimerSpeedTest) return;
  int p = controller_->services()->SpeedTestPercent();
  PostMessage(controller_->target(), kMsgProgress, static_cast<WParam>(p), 0);
  if (p >= 100) Finish();
}

void ServerTestState::Finish() {
  if (timer_running_) {
    // Stopped before the result is posted: a further tick at 100 percent would post another one.
    controller_->window()->KillTimer(kTimerSpeedTest);
    timer_running_ = false;
  }
  WorkflowServices* services = controller_->services();
  services->FinishSpeedTest();
  int reachable = services->CountReachableHosts();
  // The message carries a list object even when none came in. Ownership goes with the message, and
  // list_ is empty afterwards.
  if (!list_) list_ = std::make_unique<GameServerList>();
  PostObject(controller_->target(), kMsgSpeedTestDone, static_cast<WParam>(reachable), std::move(list_));
}

// ---- PatchingState ----

PatchingState::PatchingState(WorkflowController* controller, std::unique_ptr<GameServerList> list)
    : ProgressState(controller), shared_(std::make_shared<EngineShared>()), list_(std::move(list)) {
  shared_->controller = controller->target();
  shared_->session = ++g_next_session;
  // Set before the engine can start, so that its very first report already matches. The states'
  // SetState call builds this object first, while an older PatchingState may still be alive with
  // its own number.
  controller->set_active_session(shared_->session);
}

PatchingState::~PatchingState() {
  // An engine that finished, or never started, leaves the writing to the service. One cut short
  // keeps the last figure the player saw.
  if (shared_->finished.load(std::memory_order_acquire) || !engine_started_) {
    controller_->services()->WriteProgressFile();
  } else {
    SaveShownProgress();  // stopped or failed: its end is 100 %, which a later run would ignore
  }
  StopEngine();
  // Cleared only if the number is still this state's own. When session 2 has been built while
  // session 1 is being destroyed, clearing without the test would silence the new engine.
  if (controller_->active_session() == shared_->session) controller_->set_active_session(0);
}

void PatchingState::Enter() {
  if (engine_started_) return;
  controller_->view()->EnsureCancelEnabled();
  std::shared_ptr<EngineShared> shared = shared_;
  // The callback holds its own share of EngineShared and no pointer to this state, so a report
  // that comes late still finds valid data.
  engine_ = controller_->services()->StartEngine([shared](int code) { OnPatchStatus(shared.get(), code); });
  if (!engine_) {
    controller_->AskRetryOrExit(kTextThreadStartFailed);
    return;  // the question may have replaced this state
  }
  engine_started_ = true;
  PostMessage(controller_->target(), kMsgProgress, 0, 0);
  timer_running_ = controller_->window()->SetTimer(kTimerPatching, 500);
}

void PatchingState::OnTimer(uint32_t timer_id) {
  // Tested before the timer id, so a tick of any timer can complete the state. The acquire load
  // pairs with the release store in OnPatchStatus.
  if (shared_->finished.load(std::memory_order_acquire)) {
    if (timer_running_) {
      controller_->window()->KillTimer(kTimerPatching);
      timer_running_ = false;
    }
    engine_.reset();  // its last act was the callback; it ends on its own
    if (!list_) list_ = std::make_unique<GameServerList>();
    PostObject(controller_->target(), kMsgPatchFinished, 0, std::move(list_));
    return;
  }
  if (timer_id != kTimerPatching) return;
  uint32_t bytes = 0;
  uint32_t p = controller_->services()->GetProgress(&bytes);
  // The amount is written only while downloading; in the other phases the text posted by the
  // callback stays. 1536000 bytes are shown as 1500.
  if (shared_->last_code.load(std::memory_order_acquire) == patch::kCallbackDownloading) {
    SetStatusText(FormatText(LoadText(kTextDownloading).c_str(), static_cast<int>(bytes / 1024)));
  }
  PostMessage(controller_->target(), kMsgProgress, static_cast<WParam>(p), 0);
  // Kept as it changes, so that even a killed launcher continues from it next time.
  if (p != shown_percent_) {
    shown_percent_ = p;
    SaveShownProgress();
  }
}

void PatchingState::SaveShownProgress() {
  // 0 and 100 are figures a later run ignores: writing them would only lose an earlier one.
  if (shown_percent_ < 1 || shown_percent_ > 99 || shown_percent_ == saved_percent_) return;
  controller_->services()->WriteProgressFigure(shown_percent_);
  // Cancelling at 42 saves in StopEngine, and the destructor then asks again; the remembered
  // figure makes that second call write nothing.
  saved_percent_ = shown_percent_;
}

// The engine is stopped before the 0 is returned, and the 0 tells the controller to go on and
// leave.
int PatchingState::OnCancel() {
  StopEngine();
  return 0;
}

int PatchingState::OnClose() {
  StopEngine();
  return 0;
}

// Can run more than once, for example on a cancel and again in the destructor; the timer flag and
// the null engine make the later run do nothing.
void PatchingState::StopEngine() {
  if (timer_running_) {
    controller_->window()->KillTimer(kTimerPatching);
    timer_running_ = false;
  }
  if (engine_) {
    SaveShownProgress();  // before the stop moves the engine to its end
    // The wait is bounded, so the UI thread does not hang on a slow engine. A thread that outlives
    // it still has its share of EngineShared, and its reports are dropped by their session number.
    if (!engine_->Stop(kEngineStopWaitMs)) LogLine("Patch thread did not stop in time");
    engine_.reset();
  }
  // Reports the thread still posts belong to an ended session.
  if (controller_->active_session() == shared_->session) controller_->set_active_session(0);
}

// Called from the engine's thread, hence static: it reaches only the shared block and posts
// everything else to the UI thread.
void PatchingState::OnPatchStatus(EngineShared* shared, int code) {
  shared->last_code.store(code, std::memory_order_release);
  auto report = std::make_unique<EngineReport>();
  report->session = shared->session;
  report->busy = false;
  // The callback carries the states and, last, the result: success is the finished state,
  // any other result is past the states' numbers.
  switch (code) {
    case patch::kCallbackFinished:
      report->has_text = true;
      report->text = LoadText(kTextDownloadComplete);
      break;
    case patch::kCallbackConnecting:
      report->busy = true;
      report->has_text = true;
      report->text = LoadText(kTextConnecting);
      break;
    case patch::kCallbackReorganising:
      report->has_text = true;
      report->text = LoadText(kTextReorganising);
      break;
    // No text from here: OnTimer writes one with the amount. The report still goes out, to end the
    // busy display of an earlier phase.
    case patch::kCallbackDownloading: break;
    case patch::kCallbackUpdatingHeader:
      report->has_text = true;
      report->text = LoadText(kTextUpdatingHeader);
      break;
    case patch::kCallbackVerifying:  // a repair verifies the installed files before it connects
      report->busy = true;
      report->has_text = true;
      report->text = LoadText(kTextVerifying);
      break;
    default: {
      // A failure sends two messages in this order. The first carries no text and ends the busy
      // display; the second makes the controller replace the state, which ends the session, so a
      // status posted after it would be dropped.
      PostObject(shared->controller, kMsgEngineStatus, 0, std::move(report));
      auto error = std::make_unique<EngineReport>();
      error->session = shared->session;
      error->code = static_cast<patch::Result>(code);
      error->has_text = true;
      // The session thread's own record: the file whose failure ended it.
      error->text = EngineErrorText(static_cast<patch::Result>(code), platform::LastWriteFailure());
      PostObject(shared->controller, kMsgEngineError, 0, std::move(error));
      return;
    }
  }
  PostObject(shared->controller, kMsgEngineStatus, 0, std::move(report));
  // Set after the status is posted. The other way round, a tick could put kMsgPatchFinished into
  // the queue ahead of the final text.
  if (code == patch::kCallbackFinished) shared->finished.store(true, std::memory_order_release);
}

// ---- PlatformLoginState ----

PlatformLoginState::PlatformLoginState(WorkflowController* controller, std::unique_ptr<GameServerList> list)
    : controller_(controller), list_(std::move(list)) {}

// Starts no timer or worker. The way on is a page navigation, which the controller's OnNavigated
// checks against the server list of this state.
void PlatformLoginState::Enter() {
  controller_->view()->ShowLoginLayout();
  controller_->view()->Navigate("http://" + controller_->settings().platform_host + kLoginPagePath);
}

void PlatformLoginState::TakeServerList(std::unique_ptr<GameServerList> list) { list_ = std::move(list); }

// ---- RetryCountdownState ----

RetryCountdownState::RetryCountdownState(WorkflowController* controller, std::string error_text)
    : ProgressState(controller), error_text_(std::move(error_text)) {}

RetryCountdownState::~RetryCountdownState() {
  // A retry from elsewhere can replace the state before the count has run out.
  if (timer_running_) controller_->window()->KillTimer(kTimerCountdown);
}

void RetryCountdownState::Enter() {
  if (panel_) panel_->HideBar();
  timer_running_ = controller_->window()->SetTimer(kTimerCountdown, 1000);
  // The text shows 10 at once, then one less on each one-second tick; the tenth tick shows 0 and
  // asks for the restart.
  seconds_left_ = 10;
  ShowText();
}

void RetryCountdownState::OnTimer(uint32_t timer_id) {
  if (timer_id != kTimerCountdown) return;
  --seconds_left_;
  ShowText();
  if (seconds_left_ <= 0) {
    if (timer_running_) {
      controller_->window()->KillTimer(kTimerCountdown);
      timer_running_ = false;
    }
    // Posted, not called: the restart destroys this state, whose OnTimer is still running.
    PostMessage(controller_->target(), kMsgRestartWorkflow, 0, 0);
  }
}

void RetryCountdownState::ShowText() {
  SetStatusText(FormatText(LoadText(kTextRetryCountdown).c_str(), error_text_.c_str(), seconds_left_));
}

// ---- StoppedState ----

StoppedState::StoppedState(WorkflowController* controller, std::string error_text)
    : ProgressState(controller), error_text_(std::move(error_text)) {}

void StoppedState::Enter() {
  if (panel_) panel_->HideBar();
  // Kept in a local, because the question below uses the text while its nested loop may destroy
  // this state and error_text_ with it.
  std::string text = FormatText(LoadText(kTextNoAutomaticRetry).c_str(), error_text_.c_str());
  SetStatusText(text);
  controller_->AskRetryOrExit(text);  // may replace this state: touch nothing afterwards
}

// ---- WorkflowController ----

WorkflowController::WorkflowController(MessageTarget* window, WorkflowView* view, WorkflowServices* services,
                                       WorkflowSettings settings)
    : window_(window), view_(view), services_(services), settings_(std::move(settings)) {}

WorkflowController::~WorkflowController() {
  view_->SetTaskbarProgress(TaskbarProgress::kNone, 0);
  // Destroyed by hand while the other members are intact: a state's destructor calls back into the
  // controller, its window and its services.
  state_.reset();
}

// The new state is already constructed when it is passed in, so for a moment both exist. The old
// one is destroyed, stopping its timers and engine, before the new one is stored and entered.
void WorkflowController::SetState(std::unique_ptr<WorkflowState> state) {
  if (state_.get() != state.get()) {
    std::unique_ptr<WorkflowState> old = std::move(state_);
    old.reset();  // its destructor runs before the new state exists
  }
  state_ = std::move(state);
  // Enter may ask a question whose nested loop replaces the state: touch nothing afterwards.
  if (state_) state_->Enter();
}

// The one entry to the chain, for the first start and for each retry alike. Replacing the state
// also stops an engine that is still running.
void WorkflowController::RestartWorkflow() {
  LogLine("Logic restart");
  view_->ShowNoticeLayout();
  view_->Navigate("http://" + settings_.notice_host + kNoticePath);
  SetState(std::make_unique<BootstrapState>(this));
}

bool WorkflowController::StartSelfUpdate() {
  // Joined as they are, so the separator has to be part of one of the two strings.
  std::string updater = settings_.application_directory + kUpdaterFileName;
  LogLine("Start self update");
  if (services_->StartUpdater(updater, settings_.module_path)) {
    services_->ExitNow(0);
    return true;
  }
  LogLine("CreateProcess() failed, error = %d", errno);
  AskRetryOrExit(kTextSelfUpdateRetry);
  return false;
}

// Only requests the close and returns. Messages can still arrive before the window goes, so
// callers must leave the controller in a state that can take them.
void WorkflowController::exitApp() {
  LogLine("exitApp()");
  view_->RequestClose();
}

void WorkflowController::AskRetryOrExit(const std::string& text) {
  if (view_->AskRetry(text)) {
    // Posted because callers such as a state's Enter may still be on the stack; restarting here
    // would destroy them while they run.
    PostMessage(target(), kMsgRestartWorkflow, 0, 0);
  } else {
    exitApp();
  }
}

void WorkflowController::AskRetryOrExit(TextId string_id) { AskRetryOrExit(LoadText(string_id)); }

void WorkflowController::OnCommand(int id) {
  switch (id) {
    case kCmdCancel: {
      // A state can veto the exit by returning something other than 0; without a state there is
      // nothing to ask.
      int code = state_ ? state_->OnCancel() : 0;
      if (code == 0) exitApp();
      break;
    }
    case kCmdClose: {
      int code = state_ ? state_->OnClose() : 0;
      if (code == 0) {
        exitApp();
        // Close takes the window off the screen at once, while cancel leaves it visible until it
        // is really closed.
        view_->HideMainWindow();
      }
      break;
    }
    case kCmdSetting: RunSettingsDialog(); break;
    case kCmdOk: {
      // The button stays disabled: no state offers a selection.
      GameServerList::Server server;
      if (state_) state_->GetLaunchSelection(&server);
      break;
    }
    default: break;
  }
}

// A negative value means busy without a figure. The panel and the taskbar differ at 0: the panel
// shows an empty bar, the taskbar shows none. So -1 gives a moving bar on both, 0 clears the
// taskbar, and 45 sets both to 45.
void WorkflowController::OnProgress(int v) {
  if (state_) {
    if (v < 0) {
      state_->SetBusy(true);
    } else {
      state_->SetBusy(false);
      state_->SetProgress(v);
    }
  }
  if (v > 0) {
    view_->SetTaskbarProgress(TaskbarProgress::kNormal, v);
  } else if (v == 0) {
    view_->SetTaskbarProgress(TaskbarProgress::kNone, 0);
  } else {
    view_->SetTaskbarProgress(TaskbarProgress::kIndeterminate, 0);
  }
}

void WorkflowController::OnNavigateComplete(const std::string& url) {
  // Posted, so the browser's event has returned before OnNavigated can open a question.
  PostObject(target(), kMsgNavigated, 0, std::make_unique<std::string>(url));
}

NewWindowAction WorkflowController::OnNewWindow(const std::string& url) {
  std::string host = UrlHostLower(url);
  // Pages of the platform's own domain stay in the launcher's browser and are not handed to the
  // user's.
  if (HostInDomain(host, settings_.platform_domain)) {
    view_->Navigate(url);
    return NewWindowAction::kInside;
  }
  std::string scheme = LowerAscii(url.substr(0, url.find(':')));
  if (!host.empty() && (scheme == "http" || scheme == "https")) {
    services_->OpenInUserBrowser(url);
    return NewWindowAction::kOutside;
  }
  LogLine("New window refused: not an http or https page");
  return NewWindowAction::kRefused;
}

void WorkflowController::OnNavigated(std::unique_ptr<std::string> url) {
  // Once the game has started, further pages must not lead to another launch.
  if (!url || !state_ || game_started_) return;
  const GameServerList* list = state_->GetServerList();
  if (list == nullptr) return;  // bootstrap and countdown: not a place for a login
  PlatformLogin login = ReadPlatformLogin(*url, *list, settings_.handover_hosts);
  // Status 0 launches and 2 names a server that is missing; any other value is ignored, so the
  // player can go on browsing.
  if (login.status == 0) {
    PostObject(target(), kMsgLaunchGame, 0,
               std::make_unique<LaunchParameters>(login, settings_.platform_host));
  } else if (login.status == 2) {
    AskRetryOrExit(FormatText(kMissingServerFormat, login.server_id.c_str()));
  }
}

void WorkflowController::RunSettingsDialog() {
  // The dialog runs its own loop, so the settings command can arrive again while it is open.
  if (settings_open_) return;
  settings_open_ = true;
  view_->RunSettingsDialog(settings_.game_directory + kGameSettingsFileName);
  // Cleared before the held launch is taken up; otherwise OnLaunch would only put it aside again.
  settings_open_ = false;
  if (held_launch_) OnLaunch(std::move(held_launch_));
}

void WorkflowController::OnLaunch(std::unique_ptr<LaunchParameters> parameters) {
  if (!parameters || game_started_) return;
  if (settings_open_) {
    // The game waits until the player has closed the settings; RunSettingsDialog then passes the
    // parameters back in here.
    if (!held_launch_) held_launch_ = std::move(parameters);  // the first hand-over counts
    return;
  }
  if (services_->LaunchGame(*parameters)) {
    // A later hand-over before the close must not start a second game.
    game_started_ = true;
    exitApp();
  } else {
    // game_started_ is still false here, so a later login can try again.
    AskRetryOrExit(kTextGameStartFailed);
  }
}

// Returns false only for messages it does not know, which lets the window handle them itself.
// Payload messages are unpacked into an owning pointer before any test, so a report or list that
// is then ignored is still freed.
bool WorkflowController::HandleMessage(uint32_t message, WParam wparam, LParam lparam, LParam* result) {
  switch (message) {
    case kMsgRestartWorkflow: RestartWorkflow(); break;
    case kMsgStatusText:
      // The text is borrowed from the sender and not freed here; it has to stay valid until this
      // call returns.
      if (state_ && lparam != 0) state_->SetStatusText(reinterpret_cast<const char*>(lparam));
      break;
    // WParam is unsigned; going through the signed type brings back a posted -1, which OnProgress
    // reads as busy.
    case kMsgProgress: OnProgress(static_cast<int>(static_cast<intptr_t>(wparam))); break;
    case kMsgUpdaterReady:
      (void)StartSelfUpdate();  // a failure has asked the player to retry already
      break;
    case kMsgPatchFinished:
      SetState(std::make_unique<PlatformLoginState>(this, TakePayload<GameServerList>(lparam)));
      break;
    case kMsgServerListFailed: AskRetryOrExit(kTextServersRetry); break;
    case kMsgLaunchGame: OnLaunch(TakePayload<LaunchParameters>(lparam)); break;
    case kMsgSpeedTestDone: {
      std::unique_ptr<GameServerList> list = TakePayload<GameServerList>(lparam);
      if (static_cast<intptr_t>(wparam) > 0) {
        SetState(std::make_unique<PatchingState>(this, std::move(list)));
      } else {
        // Freed before the question, which can stay open for a long time.
        list.reset();
        AskRetryOrExit(kTextNoDownloadServer);
      }
      break;
    }
    case kMsgServerList:
      SetState(std::make_unique<ServerTestState>(this, TakePayload<GameServerList>(lparam)));
      break;
    case kMsgEngineError: {
      std::unique_ptr<EngineReport> report = TakePayload<EngineReport>(lparam);
      // Accepts only the running session. The test against 0 keeps an untagged report from
      // matching when no session is active.
      if (report && report->session != 0 && report->session == active_session_) {
        std::string line = report->text;
        // Keeps the log entry on one line: "A\r\nB" becomes "A | B". The loop ends because the
        // replacement holds no line break.
        for (size_t at; (at = line.find("\r\n")) != std::string::npos;) line.replace(at, 2, " | ");
        LogLine("Engine error: %s", line.c_str());
        // A refused release stays refused until the server changes: only the player retries.
        if (report->code == patch::kResultRelease) {
          SetState(std::make_unique<StoppedState>(this, report->text));
        } else {
          SetState(std::make_unique<RetryCountdownState>(this, report->text));
        }
      }
      break;
    }
    case kMsgEngineStatus: {
      std::unique_ptr<EngineReport> report = TakePayload<EngineReport>(lparam);
      if (report && state_ && report->session != 0 && report->session == active_session_) {
        // Applied before the text and even without one, since a report may change only the busy
        // display.
        state_->SetBusy(report->busy);
        if (report->has_text) state_->SetStatusText(report->text);
      }
      break;
    }
    case kMsgNavigated: OnNavigated(TakePayload<std::string>(lparam)); break;
    // The command id is the low 16 bits; the rest is masked off, so 0x10002 gives 2.
    case kMsgCommand: OnCommand(static_cast<int>(wparam & 0xFFFFu)); break;
    case kTimerMessage:
      if (state_) state_->OnTimer(static_cast<uint32_t>(wparam));
      break;
    default: return false;
  }
  if (result != nullptr) *result = 0;
  return true;
}

}  // namespace brimvale
