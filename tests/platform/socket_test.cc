#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/native_socket.h"

namespace brimvale::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The test's own peer speaks the system's sockets directly.
using Native = testing::NativeSocket;
using AddressSize = testing::NativeAddressSize;
using testing::AcceptNative;
using testing::CloseNative;
using testing::kNoSocket;
using testing::NewNative;
constexpr int kRefused = testing::kNativeRefused;
constexpr int kReceiveTimedOut = testing::kNativeReceiveTimedOut;
constexpr int kShutdownSend = testing::kNativeShutdownSend;

// A loopback listener of one family; backlog 0 with one connection waiting fills it, so a
// further connect hangs (its SYN is dropped).
class Listener {
 public:
  Listener(bool v6, int backlog = 16) {
    fd_ = NewNative(v6 ? AF_INET6 : AF_INET);
    sockaddr_storage a{};
    AddressSize size;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      size = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *in;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      CloseNative(fd_);
      fd_ = kNoSocket;
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Listener() {
    if (fd_ != kNoSocket) CloseNative(fd_);
  }
  bool ok() const { return fd_ != kNoSocket; }
  uint16_t port() const { return port_; }
  Native Accept() { return AcceptNative(fd_); }

 private:
  Native fd_ = kNoSocket;
  uint16_t port_ = 0;
};

SocketAddress Resolve(const std::string& host, uint32_t port) {
  std::vector<SocketAddress> found;
  EXPECT_EQ(ResolveTcp(host, port, &found), 0) << host;
  return found.empty() ? SocketAddress() : found.front();
}

Socket Connected(const SocketAddress& address) {
  Socket s = Socket::Create(address);
  EXPECT_TRUE(s.valid());
  EXPECT_EQ(s.Connect(address, 2000), SocketResult::kOk) << s.error();
  return s;
}

TEST(SocketTest, ResolvesNamesAndLiteralsOfBothFamilies) {
  struct Case {
    const char* host;
    const char* first;  // the first address, or null when any will do
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:8089"}, Case{"::1", "[::1]:8089"},
                        Case{"[::1]", "[::1]:8089"}, Case{"localhost", nullptr}}) {
    std::vector<SocketAddress> found;
    ASSERT_EQ(ResolveTcp(c.host, 8089, &found), 0) << c.host;
    ASSERT_FALSE(found.empty());
    if (c.first) {
      EXPECT_EQ(found.front().ToString(), c.first);
    }
  }
  // Failures leave what the caller had.
  std::vector<SocketAddress> kept = {Resolve("127.0.0.1", 1)};
  EXPECT_NE(ResolveTcp("no-such-host.invalid", 8089, &kept), 0);
  EXPECT_NE(ResolveTcp("127.0.0.1", 70000, &kept), 0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ToString(), "127.0.0.1:1");
}

TEST(SocketTest, ConnectsSendsAndReceivesOverEitherFamily) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    Listener listener(v6);
    ASSERT_TRUE(listener.ok());
    Socket s = Connected(Resolve(v6 ? "::1" : "127.0.0.1", listener.port()));
    Native peer = listener.Accept();
    ASSERT_NE(peer, kNoSocket);
    ASSERT_EQ(s.SendAll("ping", 4), SocketResult::kOk);
    char got[4];
    ASSERT_EQ(::recv(peer, got, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    ::shutdown(peer, kShutdownSend);
    size_t n = 0;
    ASSERT_EQ(s.Receive(got, sizeof got, &n), SocketResult::kOk);
    EXPECT_EQ(std::string(got, n), "pong");  // loopback delivers the four bytes at once
    EXPECT_EQ(s.Receive(got, sizeof got, &n), SocketResult::kClosed);
    CloseNative(peer);
  }
}

// The numbers the logs print: a refusal is ECONNREFUSED, a receive time-out EAGAIN (10061 and
// 10060 on Windows); a connect
// that gets no answer ends at its deadline.
TEST(SocketTest, FailuresAndTimeOutsReportTheSystemsNumbers) {
  SocketAddress closed;
  {
    Listener gone(false);
    closed = Resolve("127.0.0.1", gone.port());
  }
  Socket refused = Socket::Create(closed);
  EXPECT_EQ(refused.Connect(closed, 2000), SocketResult::kError);
  EXPECT_EQ(refused.error(), kRefused);

  Listener listener(false);
  Socket s = Connected(Resolve("127.0.0.1", listener.port()));
  ASSERT_TRUE(s.SetReceiveTimeout(50));
  char byte;
  size_t n = 0;
  EXPECT_EQ(s.Receive(&byte, 1, &n), SocketResult::kTimedOut);
  EXPECT_EQ(s.error(), kReceiveTimedOut);

  Listener full(false, 0);
  const SocketAddress address = Resolve("127.0.0.1", full.port());
  Socket waiting = Connected(address);  // fills the backlog
  Socket hanging = Socket::Create(address);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(hanging.Connect(address, 300), SocketResult::kTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// Another thread's interrupt ends a receive and a connect under way at once, and every later
// call fails too, even with data waiting; one made before the call is not lost.
TEST(SocketTest, InterruptEndsTheCallUnderWayAndEveryLaterOne) {
  Socket a, b;
  ASSERT_TRUE(CreateSocketPair(&a, &b));
  SocketInterrupter interrupter = a.interrupter();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    interrupter.Interrupt();
  });
  char buffer[8];
  size_t n = 0;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(a.Receive(buffer, sizeof buffer, &n), SocketResult::kInterrupted);  // no time-out set
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  later.join();
#ifndef _WIN32
  // The shutdown reached the peer as well; Windows' pair is TCP, where the peer's first send
  // after the other side's shutdown still goes out.
  ASSERT_EQ(b.SendAll("late", 4), SocketResult::kError);
#endif
  EXPECT_EQ(a.Receive(buffer, sizeof buffer, &n), SocketResult::kInterrupted);
  EXPECT_EQ(a.Send("x", 1, &n), SocketResult::kInterrupted);

  Socket c, d;
  ASSERT_TRUE(CreateSocketPair(&c, &d));
  ASSERT_EQ(d.SendAll("data", 4), SocketResult::kOk);
  c.interrupter().Interrupt();
  EXPECT_EQ(c.Receive(buffer, sizeof buffer, &n), SocketResult::kInterrupted);

  Listener full(false, 0);
  const SocketAddress address = Resolve("127.0.0.1", full.port());
  Socket waiting = Connected(address);
  Socket hanging = Socket::Create(address);
  std::thread stopper([i = hanging.interrupter()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    i.Interrupt();
  });
  start = Clock::now();
  EXPECT_EQ(hanging.Connect(address, 0), SocketResult::kInterrupted);  // no deadline of its own
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  stopper.join();

  Socket early = Socket::Create(address);
  early.interrupter().Interrupt();
  EXPECT_EQ(early.Connect(address, 0), SocketResult::kInterrupted);

  // A handle outliving its socket does nothing.
  SocketInterrupter stale = early.interrupter();
  EXPECT_FALSE(stale.expired());
  early.Close();
  EXPECT_TRUE(stale.expired());
  stale.Interrupt();
  EXPECT_TRUE(SocketInterrupter().expired());
}

}  // namespace
}  // namespace brimvale::platform
