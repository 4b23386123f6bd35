// Stands in for the game on Windows: writes each argument it got ("arg=...", the program's own
// path first, as the system splits the command line) and its directory ("cwd=...") into the
// file named by BRIMVALE_STUB_RECORD, whole, by a rename.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  wchar_t record[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"BRIMVALE_STUB_RECORD", record, MAX_PATH) == 0) return 2;
  std::string text;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; argv && i < count; ++i) text += "arg=" + Utf8(argv[i]) + "\n";
  LocalFree(argv);
  wchar_t directory[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, directory);
  text += "cwd=" + Utf8(directory) + "\n";

  std::wstring part = std::wstring(record) + L".part";
  HANDLE file =
      CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != text.size()) return 4;
  return MoveFileExW(part.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
