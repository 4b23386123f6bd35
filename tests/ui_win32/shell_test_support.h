// What the Windows shell tests share: OLE on the test's thread, a window to put things in,
// a message pump that waits for a state, and a loopback HTTP server that records requests.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ole2.h>
// after the Windows headers
#include <gdiplus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brimvale::testing {

// The prefix's default desktop belongs to whichever process started it, on that process's X
// display; a desktop of the test's own comes up on the test's display, as a virtual desktop
// with its own taskbar and tray.
class OwnDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    // Process ids come back; the tick count makes the name one nobody had.
    std::wstring name =
        L"brimvale-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    // A virtual desktop: wine draws the windows' frames itself, as no window manager runs.
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", name.c_str(), REG_SZ,
                    L"1024x768", sizeof L"1024x768");
    desktop_ = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    ASSERT_NE(desktop_, nullptr) << GetLastError();
    ASSERT_TRUE(SetThreadDesktop(desktop_)) << GetLastError();
    name_ = name;
  }
  void TearDown() override {
    if (!name_.empty())
      RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", name_.c_str());
  }

 private:
  HDESK desktop_ = nullptr;
  std::wstring name_;
};
inline ::testing::Environment* const kOwnDesktop = ::testing::AddGlobalTestEnvironment(new OwnDesktop);

class OleScope {
 public:
  OleScope() : ok_(SUCCEEDED(OleInitialize(nullptr))) {}
  ~OleScope() {
    if (ok_) OleUninitialize();
  }
  OleScope(const OleScope&) = delete;
  OleScope& operator=(const OleScope&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// A plain top-level window of the given client size, destroyed with the object.
class TestWindow {
 public:
  TestWindow(int width, int height, bool visible = true, const wchar_t* title = L"shell test") {
    RECT rect{0, 0, width, height};
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    window_ = CreateWindowExW(
        0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | (visible ? WS_VISIBLE : 0), 40, 40,
        rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    error_ = window_ ? 0 : GetLastError();
  }
  ~TestWindow() {
    if (window_ && IsWindow(window_)) DestroyWindow(window_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  HWND hwnd() const { return window_; }
  DWORD error() const { return error_; }

 private:
  HWND window_ = nullptr;
  DWORD error_ = 0;
};

// Handles this thread's messages until done() or the time is up; done()'s last answer.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return true;
}

// HTTP/1.0 on 127.0.0.1: answers every request with a small page and keeps the request lines.
class LoopbackServer {
 public:
  LoopbackServer() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    started_ = true;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        listen(listener_, 8) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    if (started_) WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  bool Saw(const std::string& request_line_start) const {
    for (const std::string& line : requests()) {
      if (line.rfind(request_line_start, 0) == 0) return true;
    }
    return false;
  }

 private:
  void Serve() {
    for (;;) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[2048];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string body = "<html><body>page</body></html>";
      const std::string answer =
          "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      send(client, answer.data(), static_cast<int>(answer.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The screen as a PNG file under the build folder's artifacts/ (win-NAME.png); the path, or ""
// when it could not be written.
inline std::string Screenshot(const std::string& name) {
  const char* build = std::getenv("BRIMVALE_BUILD_DIR");
  std::string directory = std::string(build && build[0] ? build : BRIMVALE_TEST_BUILD_DIR) + "/artifacts";
  CreateDirectoryA(directory.c_str(), nullptr);
  std::string path = directory + "/win-" + name + ".png";
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return "";
  bool ok = false;
  {
    // The whole X screen: the metrics may name a smaller default desktop.
    RECT desktop{};
    GetWindowRect(GetDesktopWindow(), &desktop);
    const int width = std::max<int>(desktop.right - desktop.left, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    const int height = std::max<int>(desktop.bottom - desktop.top, GetSystemMetrics(SM_CYVIRTUALSCREEN));
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    // The PNG encoder's class.
    const CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
    Gdiplus::Bitmap image(bitmap, nullptr);
    std::wstring wide(path.begin(), path.end());
    ok = image.Save(wide.c_str(), &png, nullptr) == Gdiplus::Ok;
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
  }
  Gdiplus::GdiplusShutdown(token);
  return ok ? path : "";
}

// A VARIANT holding a fresh BSTR (or none for a null text), cleared with the object.
class BstrVariant {
 public:
  explicit BstrVariant(const wchar_t* text) {
    value_.vt = VT_BSTR;
    value_.bstrVal = text ? SysAllocString(text) : nullptr;
  }
  ~BstrVariant() { VariantClear(&value_); }
  BstrVariant(const BstrVariant&) = delete;
  BstrVariant& operator=(const BstrVariant&) = delete;
  VARIANT* get() { return &value_; }

 private:
  VARIANT value_{};
};

}  // namespace brimvale::testing
