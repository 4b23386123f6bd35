// The settings dialog from its resource: the modes in their order, what the file selects, OK,
// Defaults and Cancel with the file's other content kept, the two messages, and the dialog
// run modally and driven by its mnemonics from the keyboard (with a screenshot).
#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ui/win32/shell/settings_dialog.h"

namespace brimvale::ui {
namespace {

using testing::PumpUntil;

// Binary mode keeps the bytes as stored, so a comparison also catches changed line endings. A file
// that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream dies at the end of the statement, which flushes and closes the file before
// a dialog opens it.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The audio element, the gamma attribute and the single quotes are there to be preserved:
// comparing the whole text shows whether a save touched anything besides the three values. These
// are passed as text so that spellings such as "tRuE" can be tried.
std::string Settings(const std::string& width, const std::string& height, const std::string& fullscreen) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n  <audio volume='7'/>\n"
         "  <system width=\"" +
         width + "\" height=\"" + height + "\" fullscreen=\"" + fullscreen + "\" gamma=\"2\"/>\n</config>\n";
}

// Adapter modes as a driver reports them: refresh rates repeat sizes, small ones are there too.
DisplayModeSet AdapterModes() {
  // Five of these nine entries survive: 1024x768 appears three times and collapses to one, while
  // 800x600 and 1280x720 fall below the minimum size. The indexes used in the tests count the
  // survivors by width, then height: 0 is 1024x768, 1 is 1152x864, 2 is 1280x768, 3 is 1280x1024
  // and 4 is 1600x1200.
  return DisplayModesFrom({{1600, 1200},
                           {1280, 1024},
                           {1024, 768},
                           {800, 600},
                           {1280, 768},
                           {1024, 768},
                           {1280, 720},
                           {1152, 864},
                           {1024, 768}});
}

std::wstring ItemText(HWND list, int index) {
  wchar_t text[64] = {};
  // CB_GETLBTEXT takes no buffer size, so the length is asked first; below 64 leaves room for the
  // terminator. A longer text or a bad index gives an empty string.
  if (SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0) < 64) {
    SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
  }
  return text;
}

class SettingsDialogTest : public ::testing::Test {
 protected:
  SettingsDialog::Options Options() {
    SettingsDialog::Options options;
    options.modes = AdapterModes;
    // Takes the place of a real message box, which would block the test until someone closed it.
    // The lambda holds the fixture's address, so a dialog must not outlive the fixture; the tests
    // keep theirs as locals.
    options.message_box = [this](HWND parent, const std::string& text) {
      messages_.push_back(text);
      EXPECT_NE(parent, nullptr);
    };
    return options;
  }

  // Must stay declared before path_, whose initializer reads it.
  brimvale::testing::TempDir dir_;
  const std::string path_ = (dir_.path() / "GameClient.config").string();
  std::vector<std::string> messages_;
};

TEST_F(SettingsDialogTest, TheModesAreListedInTheirOrderDespiteTheSortedList) {
  WriteAll(path_, Settings("1280", "1024", "TRUE"));
  SettingsDialog dialog(nullptr, path_, Options());
  ASSERT_TRUE(dialog.Open());
  HWND list = dialog.mode_list();
  // Sorting by text would put 1280x1024 ahead of 1280x768, because '1' comes before '7'; the
  // expected order compares the heights as numbers.
  const std::vector<std::wstring> texts = {L"1024\u00d7768", L"1152\u00d7864", L"1280\u00d7768",
                                           L"1280\u00d71024", L"1600\u00d71200"};
  ASSERT_EQ(SendMessageW(list, CB_GETCOUNT, 0, 0), static_cast<LRESULT>(texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ItemText(list, static_cast<int>(i)), texts[i]) << i;
    const DisplayMode mode = dialog.listed()[i];
    // The item data packs the height into the high word and the width into the low one: 1024x768
    // gives 0x03000400.
    EXPECT_EQ(static_cast<uint32_t>(SendMessageW(list, CB_GETITEMDATA, i, 0)),
              mode.height << 16 | mode.width);
  }
  EXPECT_EQ(dialog.selection(), 3);  // 1280 x 1024 from the file
  EXPECT_EQ(IsDlgButtonChecked(dialog.window(), kSettingsFullScreen), BST_CHECKED);
  EXPECT_TRUE(IsWindowEnabled(dialog.ok_button()));
  wchar_t caption[32] = {};
  GetWindowTextW(dialog.window(), caption, 32);
  EXPECT_EQ(std::wstring(caption), L"\u6e38\u620f\u8bbe\u7f6e");
}

TEST_F(SettingsDialogTest, TheFileSelectsWhatItNames) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    int selection;
    bool checked;
  };
  // A missing file and a missing system element both fall back to the first size, windowed. A size
  // that is named but not listed selects nothing instead, and the check box still follows the
  // file.
  const Case cases[] = {
      {"no file: the defaults", "", 0, false},
      {"windowed 1152 x 864", Settings("1152", "864", "False"), 1, false},
      {"full screen in any capitalisation", Settings("1600", "1200", "tRuE"), 4, true},
      {"1 is not full screen", Settings("1024", "768", "1"), 0, false},
      {"a size the adapter lacks", Settings("1366", "768", "True"), -1, true},
      {"no system element", "<config><other width='1152' height='864'/></config>", 0, false},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file, so that an empty text really means no file; removing an
    // absent one is not an error.
    std::filesystem::remove(path_);
    if (!c.file.empty()) WriteAll(path_, c.file);
    SettingsDialog dialog(nullptr, path_, Options());
    ASSERT_TRUE(dialog.Open()) << c.name;
    EXPECT_EQ(dialog.selection(), c.selection) << c.name;
    EXPECT_EQ(IsDlgButtonChecked(dialog.window(), kSettingsFullScreen) == BST_CHECKED, c.checked) << c.name;
    EXPECT_EQ(IsWindowEnabled(dialog.ok_button()) != FALSE, c.selection >= 0) << c.name;
  }
}

TEST_F(SettingsDialogTest, OkWritesDefaultsThenCancelWritesNothing) {
  WriteAll(path_, Settings("1600", "1200", "True"));
  {
    SettingsDialog dialog(nullptr, path_, Options());
    ASSERT_TRUE(dialog.Open());
    // Command is called directly, so no message loop has to run. Defaults may change the controls
    // only, which the file comparison after Cancel confirms.
    dialog.Command(kSettingsDefaults);
    EXPECT_EQ(dialog.selection(), 0);
    EXPECT_EQ(IsDlgButtonChecked(dialog.window(), kSettingsFullScreen), BST_UNCHECKED);
    dialog.Command(kSettingsCancel);
    EXPECT_EQ(dialog.result(), kSettingsCancel);
  }
  EXPECT_EQ(ReadAll(path_), Settings("1600", "1200", "True"));

  SettingsDialog dialog(nullptr, path_, Options());
  ASSERT_TRUE(dialog.Open());
  // CB_SETCURSEL sends the parent no CBN_SELCHANGE, so this passes only if OK takes the size from
  // the list itself. Index 2 is 1280x768.
  SendMessageW(dialog.mode_list(), CB_SETCURSEL, 2, 0);
  CheckDlgButton(dialog.window(), kSettingsFullScreen, BST_UNCHECKED);
  dialog.Command(kSettingsOk);
  EXPECT_EQ(dialog.result(), kSettingsOk);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(ReadAll(path_), Settings("1280", "768", "False"));
}

TEST_F(SettingsDialogTest, OkWithoutASelectionOrAFileSaysSoAndStaysOpen) {
  WriteAll(path_, Settings("1366", "768", "False"));
  SettingsDialog unlisted(nullptr, path_, Options());
  ASSERT_TRUE(unlisted.Open());
  // The button is disabled while nothing is selected, so the command is given directly to reach
  // the check behind it.
  unlisted.Command(kSettingsOk);
  EXPECT_FALSE(unlisted.ended());
  EXPECT_EQ(messages_, std::vector<std::string>{LoadText(kTextSelectResolution)});
  EXPECT_EQ(ReadAll(path_), Settings("1366", "768", "False"));

  // Both dialogs report into the same vector, so the first message has to go before the second is
  // compared.
  messages_.clear();
  std::filesystem::remove(path_);
  SettingsDialog missing(nullptr, path_, Options());
  ASSERT_TRUE(missing.Open());
  missing.Command(kSettingsOk);  // the defaults are selected, but there is no file to edit
  EXPECT_FALSE(missing.ended());
  EXPECT_EQ(messages_, std::vector<std::string>{LoadText(kTextWriteSettingsFailed)});
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Keys as the player types them, to the window in the foreground.
void Type(std::initializer_list<WORD> keys, bool alt) {
  // All events go to SendInput in one batch, so other input cannot land between them. With alt,
  // {'F'} becomes Alt down, F down, F up, Alt up.
  std::vector<INPUT> inputs;
  auto add = [&](WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    inputs.push_back(input);
  };
  if (alt) add(VK_MENU, false);
  for (WORD key : keys) {
    add(key, false);
    add(key, true);
  }
  // Without this release Alt would stay held for the keys of later steps.
  if (alt) add(VK_MENU, true);
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// Steps run from a timer while the modal dialog's own loop runs; each returns true when done.
struct Script {
  std::vector<std::function<bool(HWND dialog)>> steps;
  size_t next = 0;
  // Zero means that the current step has not been tried yet.
  ULONGLONG step_started = 0;
  bool stuck = false;
};
// A timer callback gets no user data, so the script reaches it through this pointer, set only
// while RunWithScript runs.
Script* running_script = nullptr;

// Tries at most one step per tick and repeats it on later ticks until it returns true. Ticks
// before the dialog exists, or after the last step, do nothing.
void CALLBACK RunScript(HWND, UINT, UINT_PTR, DWORD) {
  Script* script = running_script;
  HWND dialog = FindWindowW(L"#32770", L"\u6e38\u620f\u8bbe\u7f6e");
  if (script == nullptr || dialog == nullptr || script->next >= script->steps.size()) return;
  if (script->step_started == 0) script->step_started = GetTickCount64();
  if (script->steps[script->next](dialog)) {
    ++script->next;
    // Gives the next step its own 15 seconds, counted from its first try.
    script->step_started = 0;
  } else if (GetTickCount64() - script->step_started > 15000) {
    script->stuck = true;
    // Ends the script first, so no later tick runs a step, then asks the dialog to close so that
    // the test fails instead of hanging.
    script->next = script->steps.size();
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  }
}

int RunWithScript(SettingsDialog* dialog, Script* script) {
  running_script = script;
  // Set before Run, which blocks until the dialog ends. The modal loop dispatches the timer on
  // this same thread, so the script needs no lock.
  UINT_PTR timer = SetTimer(nullptr, 0, 50, RunScript);
  int result = dialog->Run();
  KillTimer(nullptr, timer);
  running_script = nullptr;
  return result;
}

bool Checked(HWND dialog) { return IsDlgButtonChecked(dialog, kSettingsFullScreen) == BST_CHECKED; }

TEST_F(SettingsDialogTest, TheMnemonicsWorkTheModalDialog) {
  WriteAll(path_, Settings("1024", "768", "False"));
  testing::TestWindow owner(640, 480, true, L"settings owner");
  std::string shot;
  {
    // Alt+F switches full screen on, Alt+R and Down pick the next size, Alt+O writes.
    Script script;
    // Typed keys are only queued, so a typing step returns true at once and the step after it
    // polls for the effect.
    script.steps = {
        [](HWND dialog) {
          // SendInput reaches whichever window is in the foreground, so no key is typed until the
          // dialog is there.
          SetForegroundWindow(dialog);
          return GetForegroundWindow() == dialog;
        },
        [](HWND) {
          Type({'F'}, true);
          return true;
        },
        [](HWND dialog) { return Checked(dialog); },
        [&](HWND) {
          shot = testing::Screenshot("settings-dialog");
          return true;
        },
        [](HWND) {
          // Alt+R moves the focus to the list, and Down then goes from index 0 to 1, which is
          // 1152x864.
          Type({'R'}, true);
          Type({VK_DOWN}, false);
          return true;
        },
        [](HWND dialog) { return SendDlgItemMessageW(dialog, kSettingsModeList, CB_GETCURSEL, 0, 0) == 1; },
        [](HWND) {
          Type({'O'}, true);
          return true;
        },
    };
    SettingsDialog dialog(owner.hwnd(), path_, Options());
    EXPECT_EQ(RunWithScript(&dialog, &script), kSettingsOk);
    EXPECT_FALSE(script.stuck) << "step " << script.next;
    EXPECT_TRUE(IsWindowEnabled(owner.hwnd()));  // the owner comes back
  }
  EXPECT_EQ(ReadAll(path_), Settings("1152", "864", "True"));
  EXPECT_FALSE(shot.empty());
  {
    // Alt+D takes the defaults, Esc leaves without writing them.
    Script script;
    script.steps = {
        [](HWND dialog) {
          SetForegroundWindow(dialog);
          return GetForegroundWindow() == dialog;
        },
        [](HWND) {
          Type({'D'}, true);
          return true;
        },
        [](HWND dialog) { return !Checked(dialog); },
        [](HWND) {
          Type({VK_ESCAPE}, false);
          return true;
        },
    };
    SettingsDialog dialog(owner.hwnd(), path_, Options());
    EXPECT_EQ(RunWithScript(&dialog, &script), kSettingsCancel);
    EXPECT_FALSE(script.stuck) << "step " << script.next;
  }
  // The file still holds what the first run saved, although the defaults were showing when Esc was
  // pressed.
  EXPECT_EQ(ReadAll(path_), Settings("1152", "864", "True"));
}

}  // namespace
}  // namespace brimvale::ui
