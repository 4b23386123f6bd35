// Crash hooks on Windows: the unhandled-exception filter and std::terminate call the handler,
// and the report is a minidump written with dbghelp. Nothing here allocates: paths and the
// environment go through fixed buffers.
#include "platform/win32.h"
// after windows.h
#include <dbghelp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>

#include "platform/crash_hook.h"

namespace brimvale::platform {
namespace {

CrashHandler g_handler = nullptr;
EXCEPTION_POINTERS* g_pointers = nullptr;  // the fault being reported, for the dump

LONG WINAPI OnException(EXCEPTION_POINTERS* pointers) {
  g_pointers = pointers;
  CrashInfo info;
  // Windows has no signal; the exception's code stands in its place (0xC0000005, ...).
  info.signal = static_cast<int>(pointers->ExceptionRecord->ExceptionCode);
  info.details = pointers->ExceptionRecord;
  info.context = pointers->ContextRecord;
  if (g_handler) g_handler(info);
  return EXCEPTION_EXECUTE_HANDLER;
}

void OnTerminate() {
  CrashInfo info;
  info.reason = "std::terminate";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      info.reason = e.what();
    } catch (...) {
      info.reason = "an exception of unknown type";
    }
  }
  if (g_handler) g_handler(info);
  EndProcess(255);
}

// UTF-8 to UTF-16 into a fixed buffer; false when it does not fit.
bool WideInto(const char* text, wchar_t* out, int size) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out, size);
  return n > 0;
}

}  // namespace

void InstallCrashHooks(CrashHandler handler) {
  g_handler = handler;
  // Room on the stack for the report after an overflow.
  ULONG reserve = 64 * 1024;
  ::SetThreadStackGuarantee(&reserve);
  ::SetUnhandledExceptionFilter(OnException);
  std::set_terminate(OnTerminate);
}

int WriteCrashReport(const char* path, const char* temp_path, const char*, const CrashInfo& info) {
  static wchar_t wide_path[MAX_PATH * 4];
  static wchar_t wide_temp[MAX_PATH * 4];
  if (!WideInto(path, wide_path, MAX_PATH * 4) || !WideInto(temp_path, wide_temp, MAX_PATH * 4))
    return ENAMETOOLONG;
  HANDLE file = ::CreateFileW(wide_temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win32::ErrnoFromError(::GetLastError());
  MINIDUMP_EXCEPTION_INFORMATION exception{};
  exception.ThreadId = ::GetCurrentThreadId();
  exception.ExceptionPointers = info.details != nullptr ? g_pointers : nullptr;
  exception.ClientPointers = FALSE;
  BOOL written = ::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, MiniDumpNormal,
                                     exception.ExceptionPointers ? &exception : nullptr, nullptr, nullptr);
  DWORD error = written ? 0 : ::GetLastError();
  ::CloseHandle(file);
  if (written && !::MoveFileExW(wide_temp, wide_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = ::GetLastError();
  if (error != 0) {
    ::DeleteFileW(wide_temp);
    return win32::ErrnoFromError(error) == 0 ? EIO : win32::ErrnoFromError(error);
  }
  return 0;
}

// A Windows session always has a desktop to show a box on.
bool DisplayNamed() { return true; }

void RunAndWait(const char* executable, const char* entry, const char* const* dropped) {
  static wchar_t program[MAX_PATH * 4];
  static wchar_t block[32768];
  if (!WideInto(executable, program, MAX_PATH * 4)) return;
  // The new environment: entry first, then ours without the dropped names.
  size_t used = 0;
  int n =
      ::MultiByteToWideChar(CP_UTF8, 0, entry, -1, block, static_cast<int>(sizeof block / sizeof *block) - 2);
  if (n <= 0) return;
  used = static_cast<size_t>(n);
  wchar_t* environment = ::GetEnvironmentStringsW();
  for (const wchar_t* variable = environment; variable != nullptr && *variable != L'\0';
       variable += wcslen(variable) + 1) {
    bool drop = false;
    for (const char* const* name = dropped; name != nullptr && *name != nullptr && !drop; ++name) {
      size_t i = 0;
      while ((*name)[i] != '\0' && variable[i] == static_cast<wchar_t>((*name)[i])) ++i;
      drop = (*name)[i] == '\0';
    }
    size_t length = wcslen(variable) + 1;
    if (drop || used + length + 1 > sizeof block / sizeof *block) continue;
    std::memcpy(block + used, variable, length * sizeof(wchar_t));
    used += length;
  }
  if (environment != nullptr) ::FreeEnvironmentStringsW(environment);
  block[used] = L'\0';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(program, nullptr, nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block, nullptr,
                        &startup, &child))
    return;
  ::WaitForSingleObject(child.hProcess, INFINITE);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
}

void WriteStandardError(const char* text, size_t size) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(size), &written, nullptr);
}

void EndProcess(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

void BlockForever() {
  for (;;) ::Sleep(INFINITE);
}

}  // namespace brimvale::platform
