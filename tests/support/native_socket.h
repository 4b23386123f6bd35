// The system's own sockets, for a test's peer or listener that must not go through the layer
// under test: POSIX sockets, or Winsock on Windows.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>

namespace brimvale::testing {

#ifdef _WIN32
using NativeSocket = SOCKET;
using NativeAddressSize = int;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
inline constexpr int kNativeRefused = WSAECONNREFUSED;
inline constexpr int kNativeReceiveTimedOut = WSAETIMEDOUT;
inline constexpr int kNativeShutdownSend = SD_SEND;
inline void CloseNative(NativeSocket s) { ::closesocket(s); }
// Winsock is started once for the test program and stays (a counted start-up).
inline NativeSocket NewNative(int family) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? ::socket(family, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
}
inline NativeSocket AcceptNative(NativeSocket s) { return ::accept(s, nullptr, nullptr); }
#else
using NativeSocket = int;
using NativeAddressSize = socklen_t;
inline constexpr NativeSocket kNoSocket = -1;
inline constexpr int kNativeRefused = ECONNREFUSED;
inline constexpr int kNativeReceiveTimedOut = EAGAIN;
inline constexpr int kNativeShutdownSend = SHUT_WR;
inline void CloseNative(NativeSocket s) { ::close(s); }
inline NativeSocket NewNative(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline NativeSocket AcceptNative(NativeSocket s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
#endif

}  // namespace brimvale::testing
