#include "ui/win32/shell/taskbar.h"

#include <shobjidl.h>

#include <algorithm>

namespace brimvale::ui {
namespace {

TBPFLAG Flag(TaskbarState state) {
  switch (state) {
    case TaskbarState::kIndeterminate: return TBPF_INDETERMINATE;
    case TaskbarState::kNormal: return TBPF_NORMAL;
    case TaskbarState::kNoProgress: break;
  }
  return TBPF_NOPROGRESS;
}

}  // namespace

TaskbarListVel::TaskbarListVel(HWND window, ITaskbarList3* list) : window_(window), list_(list) {}

std::unique_ptr<TaskbarListVel> TaskbarListVel::Create(HWND window) {
  ITaskbarList3* list = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                              reinterpret_cast<void**>(&list))) ||
      list == nullptr) {
    return nullptr;
  }
  if (FAILED(list->HrInit())) {
    list->Release();
    return nullptr;
  }
  return Wrap(window, list);
}

std::unique_ptr<TaskbarListVel> TaskbarListVel::Wrap(HWND window, ITaskbarList3* list) {
  if (list == nullptr) return nullptr;
  std::unique_ptr<TaskbarListVel> taskbar(new TaskbarListVel(window, list));
  taskbar->SetProgressState(TaskbarState::kNormal);
  return taskbar;
}

TaskbarListVel::~TaskbarListVel() {
  // The button would otherwise keep the last bar after the launcher has gone.
  SetProgressState(TaskbarState::kNoProgress);
  list_->Release();
}

void TaskbarListVel::SetProgressState(TaskbarState state) {
  state_ = state;
  if (state == TaskbarState::kNoProgress) progress_ = 0.0;
  last_result_ = list_->SetProgressState(window_, Flag(state));
}

void TaskbarListVel::SetProgressValue(int64_t done, int64_t total) {
  if (total < 0) total = 0;
  done = std::clamp<int64_t>(done, 0, total);
  progress_ = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  last_result_ = list_->SetProgressValue(window_, static_cast<ULONGLONG>(done),
                                         static_cast<ULONGLONG>(total > 0 ? total : 1));
}

void TaskbarListVel::ReportProgress(int percent) {
  if (percent > 0) {
    SetProgressState(TaskbarState::kNormal);
    SetProgressValue(std::min(percent, 100), 100);
  } else if (percent == 0) {
    SetProgressState(TaskbarState::kNoProgress);
  } else {
    SetProgressState(TaskbarState::kIndeterminate);
  }
}

}  // namespace brimvale::ui
