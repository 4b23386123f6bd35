#include "platform/environment.h"

#include <shlobj.h>
#include <stdlib.h>

#include <vector>

#include "platform/win32.h"

namespace brimvale::platform {
namespace {

using win32::Utf8;
using win32::Wide;

std::string WithBackslash(std::string dir) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

std::string FolderPath(int csidl) {
  wchar_t path[MAX_PATH];
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return std::string();
  return WithBackslash(Utf8(path));
}

}  // namespace

bool GetEnvironment(const char* name, std::string* value) {
  const std::wstring wide = Wide(name);
  DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (value != nullptr) value->clear();  // set, but empty
    return true;
  }
  std::wstring buffer(n, L'\0');
  n = ::GetEnvironmentVariableW(wide.c_str(), buffer.data(), n);
  buffer.resize(n);
  if (value != nullptr) *value = Utf8(buffer);
  return true;
}

// The process's environment (what children get) and the C library's copy (what getenv and
// the libraries read) stay the same.
bool SetEnvironment(const char* name, const std::string& value) {
  const std::wstring wide = Wide(name), text = Wide(value);
  if (!::SetEnvironmentVariableW(wide.c_str(), text.c_str())) return false;
  _wputenv_s(wide.c_str(), text.c_str());
  return true;
}

bool UnsetEnvironment(const char* name) {
  const std::wstring wide = Wide(name);
  if (!::SetEnvironmentVariableW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    return false;
  _wputenv_s(wide.c_str(), L"");
  return true;
}

std::string ModulePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    if (n < buffer.size()) return Utf8(std::wstring_view(buffer.data(), n));
    if (buffer.size() >= 32768) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::string HomeDirectory() { return FolderPath(CSIDL_PROFILE); }

// CSIDL_LOCAL_APPDATA: the user's own data on this machine (the launcher adds "Brimvale\").
std::string UserDataDirectory() { return FolderPath(CSIDL_LOCAL_APPDATA); }

// Settings live in the registry here; files of ours beside them go below local app data too.
std::string UserConfigDirectory() { return FolderPath(CSIDL_LOCAL_APPDATA); }

// Windows has no per-user runtime directory; named objects take its place.
std::string UserRuntimeDirectory() { return std::string(); }

std::string TempDirectory() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, path);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp\\";
  return WithBackslash(Utf8(std::wstring_view(path, n)));
}

}  // namespace brimvale::platform
