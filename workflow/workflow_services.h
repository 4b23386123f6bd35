// The workflow's services as the launcher runs them: the bootstrap worker, the engine's speed
// test, session thread and progress figure, the game start, the updater and the user's
// browser. Each operation is virtual so a test can replace one piece and keep the others.
// Thread-safety: UI thread, like the workflow.
#pragma once

#include <optional>

#include "bootstrap/bootstrap_worker.h"
#include "workflow/workflow.h"
#include "launch/game_process.h"

namespace brimvale {

class LauncherServices : public WorkflowServices {
 public:
  // The bootstrap worker's settings from the running launcher's context; the game start from
  // it too, read when the game starts (the instance lock is taken after the window exists).
  LauncherServices();
  LauncherServices(BootstrapSettings bootstrap, std::optional<GameStart> game);

  [[nodiscard]] bool StartBootstrap(TargetId controller) override;
  void ResetCandidates() override;
  [[nodiscard]] int AddCandidate(const std::string& host, uint32_t port) override;
  [[nodiscard]] int AddUrlCandidate(const std::string& url, const std::string& ca_file) override;
  [[nodiscard]] int StartSpeedTest() override;
  int SpeedTestPercent() override;
  void FinishSpeedTest() override;
  int CountReachableHosts() override;
  std::unique_ptr<EngineThread> StartEngine(EngineCallback callback) override;
  uint32_t GetProgress(uint32_t* bytes) override;
  void WriteProgressFile() override;
  void WriteProgressFigure(uint32_t percent) override;
  [[nodiscard]] bool LaunchGame(const LaunchParameters& parameters) override;
  [[nodiscard]] bool StartUpdater(const std::string& updater_path, const std::string& launcher_path) override;
  void ExitNow(int code) override;
  void OpenInUserBrowser(const std::string& url) override;

 private:
  BootstrapSettings bootstrap_;
  std::optional<GameStart> game_;
};

}  // namespace brimvale
