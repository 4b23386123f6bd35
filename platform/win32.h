// Helpers shared by the Windows files of platform/ (never included above it): UTF-8 and
// UTF-16, the errno a Windows error stands for, and HANDLEs as our NativeHandle (the value
// INVALID_HANDLE_VALUE is kNoHandle). Thread-safe.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/handle.h"

namespace brimvale::platform::win32 {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// A path for the W calls: UTF-16 with "\" as separator.
std::wstring WidePath(std::string_view path);

// The errno for a Windows error code (EIO for those without a closer one).
int ErrnoFromError(DWORD error);
// Sets errno from GetLastError() and returns false, for `return Fail();`.
bool Fail();

// Runs call on the event loop's thread (event_loop_win32.cc), from any thread.
void PostToEventLoop(std::function<void()> call);

// CreateFileW's access and creation disposition for ours.
DWORD DesiredAccess(Access access);
DWORD CreationDisposition(Disposition disposition);

inline HANDLE ToHandle(NativeHandle value) { return reinterpret_cast<HANDLE>(value); }
// A handle of ours for a system one; a null handle (what some calls fail with) is none too.
inline NativeHandle FromHandle(HANDLE handle) {
  return handle == nullptr ? kNoHandle : reinterpret_cast<NativeHandle>(handle);
}
inline UniqueHandle Owned(HANDLE handle) { return UniqueHandle(FromHandle(handle)); }

}  // namespace brimvale::platform::win32
