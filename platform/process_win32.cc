// Child processes through CreateProcessW. The one handle a child may inherit goes through an
// attribute list naming only it, so no other inheritable handle of ours reaches the child,
// and it is inheritable only while that child is created. Processes are known by id; their
// handles stay open here until they are waited for or their watch has ended.
#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/process.h"
#include "platform/win32.h"

namespace brimvale::platform {
namespace {

std::mutex g_children_lock;
std::map<ProcessId, UniqueHandle>& Children() {
  static std::map<ProcessId, UniqueHandle> children;
  return children;
}

UniqueHandle TakeChild(ProcessId id) {
  std::lock_guard<std::mutex> guard(g_children_lock);
  auto it = Children().find(id);
  if (it == Children().end()) return UniqueHandle();
  UniqueHandle handle = std::move(it->second);
  Children().erase(it);
  return handle;
}

// One argument quoted the way CommandLineToArgvW and the C runtime split it again: quotes
// around it when it is empty or holds a space, a tab or a quote; a quote escaped with "\",
// and the backslashes before a quote (or before the closing one) doubled.
void AppendArgument(std::wstring* line, const std::wstring& argument) {
  if (!line->empty()) *line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    *line += argument;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line->append(backslashes * 2 + 1, L'\\');
    } else {
      line->append(backslashes, L'\\');
    }
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

int StartError(DWORD error) {
  if (error == ERROR_DIRECTORY || error == ERROR_PATH_NOT_FOUND) return ENOENT;
  return win32::ErrnoFromError(error);
}

int ExitStatus(HANDLE process) {
  DWORD code = 255;
  if (!::GetExitCodeProcess(process, &code)) return 255;
  return static_cast<int>(code & 0xFF);
}

// The attribute list that names the one inherited handle.
class HandleList {
 public:
  explicit HandleList(HANDLE* handle) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    ready_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
             ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle, sizeof *handle,
                                         nullptr, nullptr);
  }
  ~HandleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  bool ready() const { return ready_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ready_ = false;
};

}  // namespace

int StartProcess(const ProcessStart& start, ProcessId* id) {
  if (start.argv.empty() || start.argv[0].empty()) return EINVAL;
  std::wstring line;
  for (const std::string& argument : start.argv) AppendArgument(&line, win32::Wide(argument));
  const std::wstring program = win32::WidePath(start.argv[0]);
  const std::wstring directory = win32::WidePath(start.directory);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  HANDLE inherited = start.inherited == kNoHandle ? nullptr : win32::ToHandle(start.inherited);
  std::unique_ptr<HandleList> list;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  DWORD old_flags = 0;
  if (inherited != nullptr) {
    if (!::GetHandleInformation(inherited, &old_flags) ||
        !::SetHandleInformation(inherited, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      return win32::ErrnoFromError(::GetLastError());
    list = std::make_unique<HandleList>(&inherited);
    if (!list->ready()) {
      ::SetHandleInformation(inherited, HANDLE_FLAG_INHERIT, old_flags & HANDLE_FLAG_INHERIT);
      return win32::ErrnoFromError(::GetLastError());
    }
    startup.lpAttributeList = list->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION child{};
  // Without an application name the system looks the program up (the folder we were started
  // from, the system folders, PATH); with one it starts exactly that file.
  BOOL ok = ::CreateProcessW(start.search_path ? nullptr : program.c_str(), line.data(), nullptr, nullptr,
                             inherited != nullptr, flags, nullptr,
                             directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &child);
  const DWORD error = ::GetLastError();
  if (inherited != nullptr)
    ::SetHandleInformation(inherited, HANDLE_FLAG_INHERIT, old_flags & HANDLE_FLAG_INHERIT);
  if (!ok) return StartError(error);
  ::CloseHandle(child.hThread);
  {
    std::lock_guard<std::mutex> guard(g_children_lock);
    Children()[child.dwProcessId] = win32::Owned(child.hProcess);
  }
  if (id != nullptr) *id = child.dwProcessId;
  return 0;
}

bool WaitForProcess(ProcessId id, int* exit_status) {
  UniqueHandle process = TakeChild(id);
  if (!process.valid()) return false;
  if (::WaitForSingleObject(win32::ToHandle(process.get()), INFINITE) != WAIT_OBJECT_0) return false;
  if (exit_status != nullptr) *exit_status = ExitStatus(win32::ToHandle(process.get()));
  return true;
}

namespace {

struct Watch {
  UniqueHandle process;
  HANDLE wait = nullptr;
  std::function<void(int)> on_exit;
};

VOID CALLBACK ProcessEnded(PVOID parameter, BOOLEAN) {
  auto* watch = static_cast<Watch*>(parameter);
  if (watch->on_exit) {
    const int status = ExitStatus(win32::ToHandle(watch->process.get()));
    win32::PostToEventLoop([on_exit = std::move(watch->on_exit), status] { on_exit(status); });
  }
  // The wait ran once; its registration goes from a thread other than this one's pool.
  HANDLE wait = watch->wait;
  delete watch;
  ::UnregisterWaitEx(wait, nullptr);
}

}  // namespace

// A thread of the system's pool waits; on_exit is posted to the event loop from there.
int OpenInUserBrowser(const std::string& url) {
  // ShellExecuteW answers with a number above 32 on success and a small error number else.
  const auto answer = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win32::Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (answer > 32) return 0;
  return answer == SE_ERR_NOASSOC || answer == ERROR_FILE_NOT_FOUND ? ENOENT : EIO;
}

void WatchProcess(ProcessId id, std::function<void(int)> on_exit) {
  UniqueHandle process = TakeChild(id);
  if (!process.valid()) return;
  auto* watch = new Watch{std::move(process), nullptr, std::move(on_exit)};
  if (!::RegisterWaitForSingleObject(&watch->wait, win32::ToHandle(watch->process.get()), ProcessEnded, watch,
                                     INFINITE, WT_EXECUTEONLYONCE)) {
    delete watch;
  }
}

// Our handles are made not inheritable, and a child only ever inherits the one it is given.
void MarkHandlesNotInherited() {}

void ExitProcessNow(int code) {
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);
}

unsigned ProcessorCount() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace brimvale::platform
