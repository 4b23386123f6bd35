// Progress on the launcher's taskbar button, announced on the session bus as the
// com.canonical.Unity.LauncherEntry "Update" signal that docks and task managers follow.
// UI thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace brimvale::ui {

inline constexpr char kLauncherEntryId[] = "application://brimvale-launcher.desktop";
inline constexpr char kLauncherEntryInterface[] = "com.canonical.Unity.LauncherEntry";
inline constexpr char kLauncherEntryPath[] = "/com/brimvale/launcher/LauncherEntry";

enum class TaskbarState { kNoProgress, kIndeterminate, kNormal };

class TaskbarListVel {
 public:
  // Null when there is no session bus (no taskbar progress then). A new object shows normal,
  // empty progress.
  static std::unique_ptr<TaskbarListVel> Create(const std::string& app_id = kLauncherEntryId);
  virtual ~TaskbarListVel();  // clears the progress
  TaskbarListVel(const TaskbarListVel&) = delete;
  TaskbarListVel& operator=(const TaskbarListVel&) = delete;

  // Normal shows the bar at the last value; no progress and indeterminate hide it (docks have
  // no indeterminate bar).
  void SetProgressState(TaskbarState state);
  // done of total (total 0 counts as 0 %); clamped to 0..1.
  void SetProgressValue(int64_t done, int64_t total);
  // The launcher's rule for a percentage: above 0 the bar at p %, 0 none, below 0 indeterminate.
  void ReportProgress(int percent);

  TaskbarState state() const { return state_; }
  double progress() const { return progress_; }

 private:
  TaskbarListVel(GDBusConnection* bus, std::string app_id);
  void Emit();

  GDBusConnection* bus_;
  std::string app_id_;
  TaskbarState state_ = TaskbarState::kNoProgress;
  double progress_ = 0.0;
};

}  // namespace brimvale::ui
