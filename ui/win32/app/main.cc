// The launcher's entry point. The command line is ignored.
//
// Hidden switches for tests and diagnosis (environment variables):
//   BRIMVALE_TEST_CRASH=1|thread|abort  crash on purpose right after start (see core/crash.h)
//   BRIMVALE_PRINT_JOURNAL=FILE         write the in-memory journal to FILE at the end
#include <winsock2.h>
// after winsock2.h
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/crash.h"
#include "core/journal.h"
#include "core/patch_log.h"
#include "core/strings.h"
#include "ui/win32/app/error_box.h"
#include "ui/win32/app/launcher.h"
#include "ui/win32/wide.h"

namespace {

void WriteJournalIfAsked() {
  const wchar_t* path = _wgetenv(L"BRIMVALE_PRINT_JOURNAL");
  if (path == nullptr || path[0] == L'\0') return;
  std::FILE* out = _wfopen(path, L"wb");
  if (out == nullptr) return;
  std::string text = brimvale::JournalText();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// The crash box, shown by a fresh copy of the launcher that the crashed one starts and waits
// for: without handlers of its own, so it can never overwrite that launcher's dump.
int ShowCrashBox(const wchar_t* text) {
  std::wstring shown = text[0] != L'\0' ? text : brimvale::ui::Wide(brimvale::kCrashHeadline);
  MessageBoxW(nullptr, shown.c_str(), nullptr, MB_ICONERROR);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  if (const wchar_t* crash_text = _wgetenv(brimvale::ui::Wide(brimvale::kCrashBoxVariable).c_str())) {
    return ShowCrashBox(crash_text);
  }
  brimvale::InstallCrashHandlers();
  brimvale::EnableCrashBoxHelper();
  brimvale::CrashIfRequestedForTesting();

  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com)) {
    brimvale::ui::ShowErrorBox(nullptr, brimvale::LoadText(brimvale::kTextComInitFailed).c_str(),
                               static_cast<int>(com));
    return 0;
  }
  WSADATA sockets{};
  if (int error = WSAStartup(MAKEWORD(2, 0), &sockets); error != 0) {
    brimvale::ui::ShowErrorBox(nullptr, brimvale::LoadText(brimvale::kTextSocketInitFailed).c_str(), error);
    CoUninitialize();
    return 0;
  }
  // Before the launcher's folder becomes the current directory: launcher.log goes into the
  // folder it was started from.
  brimvale::create_patch_log();
  int result = brimvale::ui::RunLauncher(instance);
  WriteJournalIfAsked();
  WSACleanup();
  CoUninitialize();
  // Worker threads may still use process-wide objects: end without running their destructors.
  std::fflush(nullptr);
  std::_Exit(result);
}
