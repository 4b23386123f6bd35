// The per-user settings store is the current user's registry hive: key_path is a key below
// HKEY_CURRENT_USER and each value a REG_SZ.
#include <cerrno>

#include "platform/settings_store.h"
#include "platform/win32.h"

namespace brimvale::platform {
namespace {

constexpr DWORD kMaxValueBytes = 1 << 20;  // far above any real value; bounds what we read

// Takes the path one backslash-separated part at a time. Software\App yields "Software" at 0 and
// "App" at 9, then start becomes 13, past the size of 12, and the loop ends. A doubled backslash
// gives an empty part and is refused.
bool ValidKey(std::string_view key_path) {
  if (key_path.empty() || key_path.front() == '\\' || key_path.back() == '\\') return false;
  for (size_t start = 0; start <= key_path.size();) {
    size_t end = key_path.find('\\', start);
    if (end == std::string_view::npos) end = key_path.size();
    std::string_view part = key_path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The name is passed on as a C string, where an embedded null would cut it short and address a
// different value; an empty name would mean the key's default value.
bool ValidName(std::string_view name) { return !name.empty() && name.find('\0') == std::string_view::npos; }

// Puts the translated status in errno. Arguments refused by the checks return false without coming
// here.
bool Failed(LSTATUS status) {
  errno = win32::ErrnoFromError(static_cast<DWORD>(status));
  return false;
}

}  // namespace

std::string SettingsFilePath(std::string_view key_path) {
  if (!ValidKey(key_path)) return std::string();
  return "HKEY_CURRENT_USER\\" + std::string(key_path);
}

bool WriteUserSetting(std::string_view key_path, std::string_view name, const std::string* value) {
  if (!ValidKey(key_path) || !ValidName(name)) return false;
  const std::wstring key_name = win32::Wide(key_path), value_name = win32::Wide(name);
  HKEY key = nullptr;
  // Deleting only opens the key, so it never creates one, and a missing key is a failure; writing
  // creates the absent parts of the path.
  LSTATUS status = value == nullptr
                       ? ::RegOpenKeyExW(HKEY_CURRENT_USER, key_name.c_str(), 0, KEY_SET_VALUE, &key)
                       : ::RegCreateKeyExW(HKEY_CURRENT_USER, key_name.c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Failed(status);
  if (value == nullptr) {
    status = ::RegDeleteValueW(key, value_name.c_str());
  } else {
    const std::wstring text = win32::Wide(*value);
    // The size is in bytes and counts the terminator: "on" takes (2 + 1) * 2 = 6.
    status = ::RegSetValueExW(key, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS || Failed(status);
}

bool ReadUserSetting(std::string_view key_path, std::string_view name, std::string* value) {
  if (!ValidKey(key_path) || !ValidName(name)) return false;
  const std::wstring key_name = win32::Wide(key_path), value_name = win32::Wide(name);
  DWORD bytes = 0;
  // Without a buffer this call only measures. RRF_RT_REG_SZ makes a value of another type fail.
  LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, key_name.c_str(), value_name.c_str(), RRF_RT_REG_SZ,
                                  nullptr, nullptr, &bytes);
  if (status != ERROR_SUCCESS) return Failed(status);
  if (bytes > kMaxValueBytes) return false;
  // One character more than measured: 8 bytes for "abc" give 5 characters, so 10 bytes are
  // offered. A value that has outgrown the buffer by the second call fails there.
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  status = ::RegGetValueW(HKEY_CURRENT_USER, key_name.c_str(), value_name.c_str(), RRF_RT_REG_SZ, nullptr,
                          text.data(), &bytes);
  if (status != ERROR_SUCCESS) return Failed(status);
  // bytes now holds the size copied, terminator included; the loop strips trailing nulls so that
  // they don't end up in the result.
  text.resize(bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  if (value != nullptr) *value = win32::Utf8(text);
  return true;
}

}  // namespace brimvale::platform
