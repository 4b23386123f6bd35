/*
 * Converts text between UTF-8 and the UTF-16 of the W calls, and maps system error codes to errno
 * and the file enums to CreateFileW arguments. WidePath builds on Wide, and Fail passes the
 * calling thread's last error through ErrnoFromError. The only state touched is the errno that
 * Fail sets.
 */
#include "platform/win32.h"

#include <cerrno>

namespace brimvale::platform::win32 {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  // With no output buffer this call only measures. The explicit length means no terminator is
  // needed or counted: the two bytes of "é" give n = 1.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  // Measured first as in Wide; here one unit can grow, so L"€" gives n = 3.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring WidePath(std::string_view path) {
  std::wstring out = Wide(path);
  for (wchar_t& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

int ErrnoFromError(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file held open by another process thus looks the same to callers as a denied permission.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_NOT_SUPPORTED: return ENOSYS;
    default: return EIO;
  }
}

DWORD DesiredAccess(Access access) {
  switch (access) {
    case Access::kRead: return GENERIC_READ;
    case Access::kWrite: return GENERIC_WRITE;
    case Access::kReadWrite: return GENERIC_READ | GENERIC_WRITE;
    // Without FILE_WRITE_DATA every write goes to the end.
    case Access::kAppend: return FILE_APPEND_DATA | SYNCHRONIZE | READ_CONTROL | FILE_WRITE_ATTRIBUTES;
  }
  // A value with no case above gets the narrowest access, without write rights.
  return GENERIC_READ;
}

DWORD CreationDisposition(Disposition disposition) {
  switch (disposition) {
    case Disposition::kCreateNew: return CREATE_NEW;
    case Disposition::kCreateAlways: return CREATE_ALWAYS;
    case Disposition::kOpenExisting: return OPEN_EXISTING;
    case Disposition::kOpenAlways: return OPEN_ALWAYS;
    case Disposition::kTruncateExisting: return TRUNCATE_EXISTING;
  }
  // Likewise the fallback neither creates nor truncates a file.
  return OPEN_EXISTING;
}

bool Fail() {
  // Call this right after the failing call, since another system call in between may replace the
  // last error.
  errno = ErrnoFromError(::GetLastError());
  return false;
}

}  // namespace brimvale::platform::win32
