#include "ui/win32/shell/settings_dialog.h"

#include "ui/win32/wide.h"

namespace brimvale::ui {
namespace {

HINSTANCE Executable() { return GetModuleHandleW(nullptr); }

}  // namespace

void ShowErrorMessage(HWND parent, const std::string& text) {
  MessageBoxW(parent, Wide(text).c_str(), nullptr, MB_OK | MB_ICONERROR);
}

SettingsDialog::SettingsDialog(HWND owner, std::string settings_path, Options options)
    : owner_(owner), path_(std::move(settings_path)), options_(std::move(options)) {}

SettingsDialog::~SettingsDialog() {
  if (window_ && !modal_) DestroyWindow(window_);
}

int SettingsDialog::Run() {
  modal_ = true;
  INT_PTR result = DialogBoxParamW(Executable(), MAKEINTRESOURCEW(kSettingsDialogResource), owner_, Procedure,
                                   reinterpret_cast<LPARAM>(this));
  window_ = nullptr;
  modal_ = false;
  return result == kSettingsOk || result == kSettingsCancel ? static_cast<int>(result) : 0;
}

bool SettingsDialog::Open() {
  modal_ = false;
  HWND window = CreateDialogParamW(Executable(), MAKEINTRESOURCEW(kSettingsDialogResource), owner_, Procedure,
                                   reinterpret_cast<LPARAM>(this));
  if (window == nullptr) return false;
  ShowWindow(window, SW_SHOW);
  return true;
}

void SettingsDialog::Initialize(HWND window) {
  window_ = window;
  result_ = 0;
  HWND list = mode_list();
  SendMessageW(list, CB_RESETCONTENT, 0, 0);
  DisplayModeSet modes = options_.modes ? options_.modes() : EnumerateDisplayModes();
  listed_.assign(modes.begin(), modes.end());
  for (const DisplayMode& mode : listed_) {
    // Inserted at the end, so the list's sort style does not reorder the modes.
    std::wstring text = Wide(DisplayModeText(mode));
    LRESULT index =
        SendMessageW(list, CB_INSERTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(text.c_str()));
    if (index >= 0) SendMessageW(list, CB_SETITEMDATA, static_cast<WPARAM>(index), DisplayModeItemData(mode));
  }
  // A missing or partial file shows the defaults or what could be read.
  GameClientSettings settings;
  (void)ReadGameClientSettings(path_, &settings);
  ApplyToControls(settings);
}

int SettingsDialog::selection() const {
  HWND list = mode_list();
  return list ? static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0)) : -1;
}

void SettingsDialog::ApplyToControls(const GameClientSettings& settings) {
  CheckDlgButton(window_, kSettingsFullScreen, settings.fullscreen ? BST_CHECKED : BST_UNCHECKED);
  HWND list = mode_list();
  const uint32_t wanted = DisplayModeItemData(DisplayMode{settings.width, settings.height});
  int found = -1;
  const int count = static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    if (static_cast<uint32_t>(SendMessageW(list, CB_GETITEMDATA, static_cast<WPARAM>(i), 0)) == wanted) {
      found = i;
      break;
    }
  }
  if (found >= 0) {
    if (selection() != found) {
      SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
      UpdateOkButton();
    }
  } else if (selection() >= 0) {
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    UpdateOkButton();
  }
}

void SettingsDialog::UpdateOkButton() { EnableWindow(ok_button(), selection() >= 0); }

void SettingsDialog::Command(int id) {
  if (ended() || window_ == nullptr) return;
  switch (id) {
    case kSettingsOk: OnOk(); break;
    case kSettingsCancel: End(kSettingsCancel); break;
    case kSettingsDefaults: ApplyToControls(GameClientSettings{1024, 768, false}); break;
    default: break;
  }
}

void SettingsDialog::OnOk() {
  const int index = selection();
  if (index < 0) {
    ShowMessage(kTextSelectResolution);
    return;
  }
  auto data = static_cast<uint32_t>(SendMessageW(mode_list(), CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
  DisplayMode mode = DisplayModeFromItemData(data);
  GameClientSettings settings{mode.width, mode.height,
                              IsDlgButtonChecked(window_, kSettingsFullScreen) == BST_CHECKED};
  if (!WriteGameClientSettings(settings, path_)) {
    ShowMessage(kTextWriteSettingsFailed);
    return;
  }
  End(kSettingsOk);
}

void SettingsDialog::End(int result) {
  result_ = result;
  if (modal_) EndDialog(window_, result);
}

void SettingsDialog::ShowMessage(TextId text_id) {
  std::string text = LoadText(text_id);
  if (options_.message_box) {
    options_.message_box(window_, text);
  } else {
    ShowErrorMessage(window_, text);
  }
}

INT_PTR CALLBACK SettingsDialog::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<SettingsDialog*>(lparam);
    SetWindowLongPtrW(window, DWLP_USER, lparam);
    self->Initialize(window);
    return FALSE;  // no control takes the focus at first; the mnemonics reach each of them
  }
  auto* self = reinterpret_cast<SettingsDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  if (self == nullptr) return FALSE;
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wparam) == kSettingsModeList) {
        if (HIWORD(wparam) == CBN_SELCHANGE) self->UpdateOkButton();
      } else if (HIWORD(wparam) == BN_CLICKED) {
        self->Command(LOWORD(wparam));  // Esc and the close box arrive as IDCANCEL
      }
      return TRUE;
    case WM_DESTROY:
      SetWindowLongPtrW(window, DWLP_USER, 0);
      if (self->window_ == window) self->window_ = nullptr;
      return FALSE;
    default: return FALSE;
  }
}

int RunSettingsDialog(HWND owner, const std::string& settings_path, SettingsDialog::Options options) {
  SettingsDialog dialog(owner, settings_path, std::move(options));
  return dialog.Run();
}

}  // namespace brimvale::ui
