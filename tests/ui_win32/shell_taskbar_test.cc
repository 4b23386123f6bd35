// Taskbar progress: the calls each report makes (on a list of our own that records them), and
// the system's list under wine, whose every call must succeed (it draws nothing there).
#include "shell_test_support.h"
// after the Windows headers
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/win32/shell/taskbar.h"

namespace brimvale::ui {
namespace {

using testing::OleScope;
using testing::TestWindow;

// A COM object that notes progress values and states as text and answers the other taskbar calls
// with plain success. The log and the released flag belong to the test, so they can still be read
// after the object has deleted itself.
class RecordingList final : public ITaskbarList3 {
 public:
  RecordingList(std::vector<std::string>* calls, bool* released) : calls_(calls), released_(released) {}

  // Refuses every interface, so the code under test has to work with the pointer it was handed.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    if (--count_ == 0) {
      *released_ = true;
      delete this;
      // The count went with the object, so a literal is returned.
      return 0;
    }
    return count_;
  }
  HRESULT STDMETHODCALLTYPE HrInit() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeleteTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ActivateTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetActiveAlt(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MarkFullscreenWindow(HWND, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetProgressValue(HWND window, ULONGLONG done, ULONGLONG total) override {
    // Logs the numbers exactly as received; any clamping seen in the log was done by the caller.
    calls_->push_back(Window(window) + "value " + std::to_string(done) + "/" + std::to_string(total));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetProgressState(HWND window, TBPFLAG flags) override {
    const char* name = flags == TBPF_NOPROGRESS      ? "none"
                       : flags == TBPF_INDETERMINATE ? "indeterminate"
                       : flags == TBPF_NORMAL        ? "normal"
                                                     : "other";
    calls_->push_back(Window(window) + "state " + name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterTab(HWND, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UnregisterTab(HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTabOrder(HWND, HWND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTabActive(HWND, HWND, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ThumbBarAddButtons(HWND, UINT, LPTHUMBBUTTON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ThumbBarUpdateButtons(HWND, UINT, LPTHUMBBUTTON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ThumbBarSetImageList(HWND, HIMAGELIST) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOverlayIcon(HWND, HICON, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetThumbnailTooltip(HWND, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetThumbnailClip(HWND, RECT*) override { return S_OK; }

  static HWND expected_window;

 private:
  // The right window adds nothing, which keeps the expected texts short; a call for another window
  // gets a prefix and fails the comparison.
  static std::string Window(HWND window) { return window == expected_window ? "" : "(other window) "; }
  std::vector<std::string>* calls_;
  bool* released_;
  // Starts at one for the creator's reference, which the test hands to Wrap and never releases
  // itself.
  ULONG count_ = 1;
};
HWND RecordingList::expected_window = nullptr;

TEST(TaskbarTest, EachReportMakesTheCallsOfItsRule) {
  TestWindow window(200, 100, false);
  // Has to be set before Wrap, which already makes a call.
  RecordingList::expected_window = window.hwnd();
  // The log and the flag are declared before the taskbar and so destroyed after it; its last calls
  // still have somewhere to go if an assertion leaves the test early.
  std::vector<std::string> calls;
  bool released = false;
  auto taskbar = TaskbarListVel::Wrap(window.hwnd(), new RecordingList(&calls, &released));
  ASSERT_NE(taskbar, nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"state normal"});  // empty progress from the start

  struct Case {
    int percent;
    std::vector<std::string> calls;
    TaskbarState state;
  };
  // The cases run in order on one object. The state is expected again before each value even when
  // it was already normal, 250 is cut to 100, and the last case shows the bar coming back from
  // indeterminate.
  const Case cases[] = {
      {37, {"state normal", "value 37/100"}, TaskbarState::kNormal},
      {100, {"state normal", "value 100/100"}, TaskbarState::kNormal},
      {250, {"state normal", "value 100/100"}, TaskbarState::kNormal},
      {0, {"state none"}, TaskbarState::kNoProgress},  // cleared, not an empty bar
      {-1, {"state indeterminate"}, TaskbarState::kIndeterminate},
      {1, {"state normal", "value 1/100"}, TaskbarState::kNormal},
  };
  for (const Case& c : cases) {
    calls.clear();
    taskbar->ReportProgress(c.percent);
    EXPECT_EQ(calls, c.calls) << c.percent;
    EXPECT_EQ(taskbar->state(), c.state) << c.percent;
  }
  calls.clear();
  // Setting a value directly sends no state. A value over its total is cut to it, 9 of 4 giving
  // 4/4, and a zero total is sent as an empty 0/1.
  taskbar->SetProgressValue(3, 4);
  taskbar->SetProgressValue(9, 4);
  taskbar->SetProgressValue(1, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"value 3/4", "value 4/4", "value 0/1"}));

  calls.clear();
  // Destruction has to clear the bar while the list is still held, then drop the last reference.
  taskbar.reset();
  EXPECT_EQ(calls, std::vector<std::string>{"state none"});
  EXPECT_TRUE(released);
}

TEST(TaskbarTest, TheSystemsListTakesEveryCall) {
  // Declared first so that OLE is shut down last, after the taskbar object and the window are
  // gone.
  OleScope ole;
  ASSERT_TRUE(ole.ok());
  TestWindow window(200, 100);
  auto taskbar = TaskbarListVel::Create(window.hwnd());
  ASSERT_NE(taskbar, nullptr);
  EXPECT_EQ(taskbar->state(), TaskbarState::kNormal);
  EXPECT_EQ(taskbar->last_result(), S_OK);
  // Covers a partial bar, the cleared state, the indeterminate state and a full bar, leaving the
  // progress at 100 of 100 for the final check.
  for (int percent : {12, 0, -1, 100}) {
    taskbar->ReportProgress(percent);
    EXPECT_EQ(taskbar->last_result(), S_OK) << percent;
  }
  EXPECT_DOUBLE_EQ(taskbar->progress(), 1.0);
}

}  // namespace
}  // namespace brimvale::ui
