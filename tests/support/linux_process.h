// Linux programs for the Windows tests under wine: wine starts a host executable natively but
// hands back no process to wait on or to stop, so tests/windows/linux_child.sh runs it and
// reports over a loopback connection of ours (wine's sockets are the host's): the program's
// output, then "brimvale-linux-child: exit N" when it ends. Closing our end stops it (SIGTERM),
// also when the test dies. Paths given to such a program are host paths (HostPath).
#pragma once

#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"

namespace brimvale::testing {

// The host's name of a Windows path ("C:\users\..." -> "/root/.wine/drive_c/users/..."); empty
// outside wine.
inline std::string HostPath(const std::filesystem::path& path) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return {};
  char* name = unix_name(std::filesystem::absolute(path).c_str());
  std::string out = name != nullptr ? name : "";
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

// The Windows name of a host path ("/work/x" -> "Z:\work\x").
inline std::filesystem::path WindowsPath(const std::string& host_path) {
  std::string path = "Z:" + host_path;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return std::filesystem::path(path);
}

// The Linux build whose servers the Windows tests start (BRIMVALE_LINUX_BUILD_DIR, set by ctest).
inline std::string LinuxBuildDir() {
  const char* dir = std::getenv("BRIMVALE_LINUX_BUILD_DIR");
  return dir != nullptr ? dir : "";
}

// host_path is an executable file of the host.
inline bool HostExecutable(const std::string& host_path) {
  std::error_code ec;
  return !host_path.empty() && std::filesystem::is_regular_file(WindowsPath(host_path), ec);
}

class LinuxProcess {
 public:
  // args[0]: the program's host path or a name on the host's PATH.
  explicit LinuxProcess(const std::vector<std::string>& args) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    winsock_ = true;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::closesocket(listener);
      return;
    }
    std::wstring command = Quoted(WindowsPath(SourceDir() + "/tests/windows/linux_child.sh").wstring()) +
                           L" " + std::to_wstring(ntohs(address.sin_port));
    for (const std::string& arg : args) command += L" " + Quoted(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &child)) {
      if (child.hProcess != nullptr) ::CloseHandle(child.hProcess);
      if (child.hThread != nullptr) ::CloseHandle(child.hThread);
      // The wrapper connects back at once; a generous limit for a loaded machine.
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener, &ready);
      timeval limit{20, 0};
      if (::select(0, &ready, nullptr, nullptr, &limit) == 1)
        connection_ = ::accept(listener, nullptr, nullptr);
    }
    ::closesocket(listener);
  }
  ~LinuxProcess() {
    Stop();
    if (winsock_) ::WSACleanup();
  }
  LinuxProcess(const LinuxProcess&) = delete;
  LinuxProcess& operator=(const LinuxProcess&) = delete;

  bool started() const { return connection_ != INVALID_SOCKET; }

  // The program's next line of output (stdout and stderr), without its line end; false when
  // it ended or nothing came within timeout_ms.
  bool ReadLine(std::string* line, int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      const size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        *line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        if (line->rfind(kExitMark, 0) == 0) {
          status_ = std::atoi(line->c_str() + kExitMark.size());
          return false;
        }
        return true;
      }
      if (status_ != kRunning || !Fill(end)) return false;
    }
  }

  // Waits for the program to end by itself; its exit status, or -1.
  int Wait(int timeout_ms = 60000) {
    std::string line;
    while (ReadLine(&line, timeout_ms)) {
    }
    return status_ == kRunning ? -1 : status_;
  }

  // Stops the program (SIGTERM) and waits for it; its exit status, or -1.
  int Stop() {
    if (connection_ == INVALID_SOCKET) return status_ == kRunning ? -1 : status_;
    ::shutdown(connection_, SD_SEND);
    const int status = Wait(20000);
    ::closesocket(connection_);
    connection_ = INVALID_SOCKET;
    return status;
  }

 private:
  static constexpr int kRunning = -2;
  static constexpr std::string_view kExitMark = "brimvale-linux-child: exit ";

  static std::wstring Quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }
  static std::wstring Quoted(const std::string& utf8) {
    std::wstring wide(utf8.size(), L'\0');
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                             wide.data(), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return Quoted(wide);
  }

  bool Fill(std::chrono::steady_clock::time_point end) {
    if (connection_ == INVALID_SOCKET) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(connection_, &ready);
    timeval limit{static_cast<long>(left.count() / 1000), static_cast<long>(left.count() % 1000 * 1000)};
    if (::select(0, &ready, nullptr, nullptr, &limit) != 1) return false;
    char buffer[4096];
    const int got = ::recv(connection_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  bool winsock_ = false;
  SOCKET connection_ = INVALID_SOCKET;
  std::string pending_;
  int status_ = kRunning;
};

// Runs a Linux program to its end; its exit status, or -1.
inline int RunLinux(const std::vector<std::string>& args) {
  LinuxProcess process(args);
  return process.started() ? process.Wait() : -1;
}

}  // namespace brimvale::testing

#endif  // _WIN32
