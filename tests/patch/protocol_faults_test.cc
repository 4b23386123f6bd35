// Faults of the protocol client against misbehaving servers: a directory-file reply cut once
// after its length, a reply that trickles, and a greeting whose version the directory file
// does not carry. Real publisher and patch server behind a proxy that misbehaves on purpose,
// or the in-memory double where the version must lie.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/patch_log.h"
#include "patch/disk_space.h"
#include "patch/engine_state.h"
#include "patch/fault_proxy.h"
#include "patch/hosts.h"
#include "patch/loopback_server.h"
#include "patch/low_speed.h"
#include "patch/protocol.h"
#include "patch/repository.h"
#include "patch/session.h"
#include "patch/session_support.h"
#include "platform/socket.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::Content;
using testing::FakePatchServer;
using testing::FaultProxy;
using testing::Patchd;
using testing::TempDir;
using testing::Tree;
using testing::VerifyInstall;

constexpr uint32_t kV1 = 0x06020005;  // pub1
constexpr uint32_t kV2 = 0x06020006;  // pub2

Tree Tree1() {
  Tree t;
  for (int i = 0; i < 40; ++i) t["data/f" + std::to_string(i) + ".txt"] = Content(2000 + 131 * i, i);
  t["video/intro.video"] = Content(300000, 60);  // a block file
  t["Brimvale.exe"] = "MZ" + Content(4000, 61);
  return t;
}

Tree Tree2() {
  Tree t = Tree1();
  t["data/f7.txt"] = "changed";
  t["data/new.lua"] = Content(900, 62);
  t.erase("data/f8.txt");
  return t;
}

// Made once for the whole run; removed when the test program ends.
std::unique_ptr<testing::PublishedVersions> g_published;

std::vector<uint8_t> Bytes(const std::string& path) {
  std::string s = testing::ReadAll(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

class ProtocolFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_published)
      g_published =
          std::make_unique<testing::PublishedVersions>(std::vector<testing::Tree>{Tree1(), Tree2()});
  }
  void SetUp() override {
    ASSERT_TRUE(g_published->ok());
    reset_engine_state();
    reset_patch_log_for_testing();
  }
  void TearDown() override {
    destroy_patch_log();
    reset_engine_state();
  }

  void Serve(int version_index) { ASSERT_TRUE(served_.Serve(version_index)); }

  int Session() {
    create_patch_log();
    SessionParams params;
    int rc = patch_thread(&params);
    destroy_patch_log();
    return rc;
  }
  std::string PatchLog() const { return game_.Read("launcher.log"); }

  TempDir game_;
  testing::ScopedChdir chdir_{game_.path()};
  testing::ServedVersions served_{g_published.get()};
};

// The reconnect after the cut greets with a version the client does not hold yet (none on a
// fresh install, the old one before an upgrade); the session goes on and succeeds.
TEST_F(ProtocolFaultTest, DirectoryReplyCutOnceAfterItsLengthStillSucceeds) {
  Serve(1);
  {
    FaultProxy proxy(served_.port());
    proxy.cut_command = static_cast<int>(CMD_GET_DIR);
    proxy.cut_after = 4;
    testing::UseOneHost(proxy.port());
    EXPECT_EQ(Session(), 0) << PatchLog();
    EXPECT_EQ(proxy.cuts(), 1);
    EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
  }
  Serve(2);
  {
    FaultProxy proxy(served_.port());
    proxy.cut_command = static_cast<int>(CMD_GET_DIR);
    proxy.cut_after = 4;
    testing::UseOneHost(proxy.port());
    EXPECT_EQ(Session(), 0) << PatchLog();
    EXPECT_EQ(proxy.cuts(), 1);
    EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
  }
}

// The greeting says one version, the directory file carries another: a mismatch (37), and the
// repository is left as it was for the next session.
TEST_F(ProtocolFaultTest, GreetingAndDirectoryFileOfDifferentVersionsAreAMismatch) {
  FakePatchServer fake;
  fake.dir = Bytes(g_published->pub(1) + "/main.dir");
  fake.pack = Bytes(g_published->pub(1) + "/main.pack");
  fake.packblock = Bytes(g_published->pub(1) + "/main.packblock");
  fake.version = kV2;  // the file says kV1
  testing::UseOneHost(fake.port());
  EXPECT_EQ(Session(), kResultVersionMismatch) << PatchLog();
  EXPECT_FALSE(fs::exists(game_.file("main.dir")));
  EXPECT_FALSE(fs::exists(game_.file("main.mapdata")));

  Serve(1);
  ASSERT_EQ(Session(), 0);
  const std::string installed = testing::ReadAll(game_.file("main.dir"));
  fake.dir = Bytes(g_published->pub(2) + "/main.dir");  // kV2 behind a greeting of kV2 + 1
  fake.version = kV2 + 1;
  testing::UseOneHost(fake.port());
  EXPECT_EQ(Session(), kResultVersionMismatch) << PatchLog();
  EXPECT_EQ(testing::ReadAll(game_.file("main.dir")), installed);
  EXPECT_FALSE(fs::exists(game_.file("server.dir")));
  Serve(2);
  EXPECT_EQ(Session(), 0);
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree2()), "");
}

// A server that sends a byte at a time keeps no reply going: the low-speed rule fails it like a
// receive time-out (code 28), however many ranges the reply is made of.
TEST_F(ProtocolFaultTest, TricklingReplyFailsAsAReceiveTimeout) {
  Serve(1);
  NetworkTimeouts timeouts;
  timeouts.low_speed_bytes_per_second = 1024;
  timeouts.low_speed_window_ms = 300;
  set_network_timeouts(timeouts);
  FaultProxy proxy(served_.port());
  proxy.trickle_command = static_cast<int>(CMD_READ_RANGES);
  proxy.trickle_ms = 2;  // about 500 bytes a second, a 256 KiB batch in nine minutes
  testing::UseOneHost(proxy.port());
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Session(), kResultNetworkTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_GT(proxy.trickled_bytes(), 0);
  EXPECT_NE(PatchLog().find("low speed"), std::string::npos) << PatchLog();
  // The same server at speed: the session completes.
  proxy.trickle_command = -1;
  EXPECT_EQ(Session(), 0) << PatchLog();
  EXPECT_EQ(VerifyInstall(game_.dir(), Tree1()), "");
}

// The meter alone: trickles fail after one window, silence restarts the window.
TEST(LowSpeedMeterTest, SlowWindowFailsSilenceStartsANewOne) {
  LowSpeedMeter off(0, 0);
  EXPECT_TRUE(off.Received(0));
  LowSpeedMeter meter(1000, 50);
  EXPECT_TRUE(meter.Received(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(meter.Received(10));  // 20 bytes in 60 ms: 333 bytes a second
  LowSpeedMeter waited(1000, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  waited.TimedOut();
  EXPECT_TRUE(waited.Received(100));
  LowSpeedMeter fast(1000, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(fast.Received(1000));  // at speed: the window starts over
  EXPECT_TRUE(fast.Received(1));
}

// recvn over a socket pair: a trickling peer is cut after a window; a peer that first stays
// silent for two receive time-outs (answered with keep-alives) and then sends is not.
TEST(LowSpeedRecvnTest, TrickleIsCutKeepAliveWaitIsNot) {
  NetworkTimeouts timeouts;
  timeouts.low_speed_bytes_per_second = 1024;
  timeouts.low_speed_window_ms = 200;
  set_network_timeouts(timeouts);
  for (bool trickle : {true, false}) {
    SCOPED_TRACE(trickle);
    platform::Socket own, peer_end;
    ASSERT_TRUE(platform::CreateSocketPair(&own, &peer_end));
    ASSERT_TRUE(own.SetReceiveTimeout(150));
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      if (trickle) {
        for (int i = 0; i < 2000 && !stop; ++i) {
          if (peer_end.SendAll("x", 1) != platform::SocketResult::kOk) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else {
        uint8_t k[24];  // two keep-alives
        for (size_t got = 0, n = 0; got < sizeof k; got += n)
          if (peer_end.Receive(k + got, sizeof k - got, &n) != platform::SocketResult::kOk) return;
        std::vector<char> all(4000, 'y');
        (void)peer_end.SendAll(all.data(), all.size());
      }
    });
    std::vector<char> buffer(4000);
    const Clock::time_point start = Clock::now();
    const long long got = recvn(own, buffer.data(), buffer.size());
    stop = true;
    peer.join();
    if (trickle) {
      EXPECT_LT(got, 4000);
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    } else {
      EXPECT_EQ(got, 4000);
    }
  }
  set_network_timeouts(NetworkTimeouts{});
}

}  // namespace
}  // namespace brimvale::patch
