// Progress on the launcher's taskbar button through the system's ITaskbarList3. UI thread,
// COM initialised.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

struct ITaskbarList3;

namespace brimvale::ui {

enum class TaskbarState { kNoProgress, kIndeterminate, kNormal };

class TaskbarListVel {
 public:
  // CoCreateInstance(CLSID_TaskbarList) and HrInit; null when either fails (no taskbar
  // progress then). A new object shows normal, empty progress on window.
  static std::unique_ptr<TaskbarListVel> Create(HWND window);
  // Wraps an initialised list (takes over the reference) and shows normal, empty progress.
  static std::unique_ptr<TaskbarListVel> Wrap(HWND window, ITaskbarList3* list);
  virtual ~TaskbarListVel();  // clears the progress, releases the list
  TaskbarListVel(const TaskbarListVel&) = delete;
  TaskbarListVel& operator=(const TaskbarListVel&) = delete;

  void SetProgressState(TaskbarState state);
  // done of total (total 0 counts as 0 %); clamped to 0..total.
  void SetProgressValue(int64_t done, int64_t total);
  // The launcher's rule for a percentage: above 0 the bar at p % (normal state, then the
  // value of 100), 0 no progress, below 0 indeterminate.
  void ReportProgress(int percent);

  TaskbarState state() const { return state_; }
  double progress() const { return progress_; }
  // The answer of the list's last call (S_OK when all went well).
  HRESULT last_result() const { return last_result_; }

 private:
  TaskbarListVel(HWND window, ITaskbarList3* list);

  HWND window_;
  ITaskbarList3* list_;
  TaskbarState state_ = TaskbarState::kNoProgress;
  double progress_ = 0.0;
  HRESULT last_result_ = S_OK;
};

}  // namespace brimvale::ui
