#include "workflow/workflow_services.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/app_context.h"
#include "core/journal.h"
#include "workflow/workflow_process.h"
#include "launch/game_launch.h"
#include "patch/hosts.h"
#include "patch/progress.h"
#include "patch/protocol.h"
#include "patch/rate_limit.h"
#include "patch/release_check.h"
#include "patch/pipeline.h"
#include "patch/session.h"
#include "patch/speed_test.h"
#include "platform/beneath.h"
#include "platform/file.h"
#include "platform/process.h"

namespace brimvale {
namespace {

// Whether the session thread has ended; shared by the thread and its holder.
struct SessionEnd {
  // Guards ended, and is also held while a stop is requested, so the flag cannot change between
  // the check and the request.
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
};

class SessionThread : public EngineThread {
 public:
  explicit SessionThread(std::shared_ptr<SessionEnd> end) : end_(std::move(end)) {}

  // True once the session has ended, at once if it already had. False means the timeout ran out
  // while the session was still running; the stop request stands and Stop can be called again to
  // wait longer.
  bool Stop(int timeout_ms) override {
    std::unique_lock<std::mutex> lock(end_->mutex);
    if (end_->ended) return true;
    // A request made after the session ended would stop the next one at once.
    patch::request_session_stop();
    return end_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return end_->ended; });
  }

 private:
  std::shared_ptr<SessionEnd> end_;
};

// Turns the engine's plain function pointer and context back into a call of the std::function;
// context must point to a live EngineCallback.
void SessionCallbackTrampoline(void* context, int code) { (*static_cast<EngineCallback*>(context))(code); }

}  // namespace

// With no game start given, ConfiguredGameStart() is asked anew at each use instead of being
// stored here.
LauncherServices::LauncherServices()
    : LauncherServices(BootstrapSettings::FromContext(GetAppContext()), std::nullopt) {}

LauncherServices::LauncherServices(BootstrapSettings bootstrap, std::optional<GameStart> game)
    : bootstrap_(std::move(bootstrap)), game_(std::move(game)) {}

bool LauncherServices::StartBootstrap(TargetId controller) {
  auto* worker = new BootstrapWorker(controller, bootstrap_, true);
  // Ownership passes to the worker only when Start succeeds; after a failure it is still ours to
  // delete.
  if (worker->Start(0)) return true;  // it deletes itself when done
  delete worker;
  return false;
}

void LauncherServices::ResetCandidates() { patch::reset_candidates(); }
int LauncherServices::AddCandidate(const std::string& host, uint32_t port) {
  return patch::add_candidate(host.c_str(), port);
}
int LauncherServices::AddUrlCandidate(const std::string& url, const std::string& ca_file) {
  patch::set_http_ca_file(ca_file);
  return patch::add_url_candidate(url.c_str());
}
int LauncherServices::StartSpeedTest() { return patch::start_speed_test(); }
int LauncherServices::SpeedTestPercent() { return patch::speed_test_percent(); }
void LauncherServices::FinishSpeedTest() { patch::finish_speed_test(); }
int LauncherServices::CountReachableHosts() { return patch::count_reachable_hosts(); }

std::unique_ptr<EngineThread> LauncherServices::StartEngine(EngineCallback callback) {
  // The engine works on the repository in the current directory: the game directory, which
  // the configuration may put apart from the launcher's.
  const std::string directory = game_ ? game_->game_directory : ConfiguredGameStart().game_directory;
  if (!directory.empty() &&
      !(platform::CreateDirectories(directory) && platform::ChangeDirectory(directory))) {
    LogLine("Enter game directory failed, error = %d, %s", errno, directory.c_str());
    return nullptr;
  }
  // Without a key every release is installed as served, as before signed releases.
  patch::set_release_key(GetAppContext().config.services.release_key);
  platform::BeneathOptions links = platform::GetBeneathOptions();
  links.follow_directory_links = GetAppContext().config.follow_directory_links;
  patch::set_decode_threads(GetAppContext().config.decode_threads);
  patch::set_download_rate_limit(uint64_t{GetAppContext().config.max_download_rate} * 1024);
  platform::SetBeneathOptions(links);
  auto end = std::make_shared<SessionEnd>();
  try {
    std::thread thread([end, callback = std::move(callback)]() mutable {
      patch::SessionParams params;
      params.context = &callback;
      params.callback = &SessionCallbackTrampoline;
      patch::patch_thread(&params);
      std::lock_guard<std::mutex> lock(end->mutex);
      end->ended = true;
      end->cv.notify_all();
    });
    // Never joined: a session that outlives a stop request finishes on its own.
    thread.detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::make_unique<SessionThread>(end);
}

uint32_t LauncherServices::GetProgress(uint32_t* bytes) { return patch::get_progress(bytes); }
void LauncherServices::WriteProgressFile() { patch::write_download_progess_file(); }
void LauncherServices::WriteProgressFigure(uint32_t percent) {
  patch::write_download_progess_figure(percent);
}

bool LauncherServices::LaunchGame(const LaunchParameters& parameters) {
  platform::MarkHandlesNotInherited();
  return brimvale::LaunchGame(parameters, game_ ? *game_ : ConfiguredGameStart());
}

bool LauncherServices::StartUpdater(const std::string& updater_path, const std::string& launcher_path) {
  platform::MarkHandlesNotInherited();
  return StartUpdaterProcess(updater_path, launcher_path);
}

void LauncherServices::ExitNow(int code) { platform::ExitProcessNow(code); }

void LauncherServices::OpenInUserBrowser(const std::string& url) {
  (void)brimvale::OpenInUserBrowser(url);  // a failure is logged; the page's window just does not open
}

}  // namespace brimvale
