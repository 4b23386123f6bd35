/*
 * Tests how a patch server is chosen, on hand-made host tables and against loopback sockets, and
 * the free-space check. Candidates go in through add_candidate, start_speed_test probes them,
 * speed_test_percent is polled up to 100, and finish_speed_test leaves a ranked host table and
 * testspeedresult.txt. Candidates, host table and timeouts outlive a single call and are shared
 * between the tests, so a test sets or resets what it relies on.
 */
#include "patch/speed_test.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/patch_log.h"
#include "loopback_server.h"
#include "patch/disk_space.h"
#include "patch/hosts.h"
#include "patch/protocol.h"
#include "platform/time.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using testing::ScopedChdir;
using testing::TempDir;

constexpr uint32_t U = kUnreachable;

// name, port, load level, connect time
struct Host {
  const char* name;
  uint32_t port, load_level, connect_ms;
};

// Slots behind the given entries, and current, keep HostTable's defaults. The list must fit the
// table, as no bound is checked here.
HostTable MakeTable(const std::vector<Host>& entries) {
  HostTable t;
  t.count = static_cast<uint32_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    t.entries[i].name = entries[i].name;
    t.entries[i].port = entries[i].port;
    t.entries[i].load_level = entries[i].load_level;
    t.entries[i].connect_ms = entries[i].connect_ms;
  }
  return t;
}

std::vector<std::string> Names(const HostTable& t) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < t.count; ++i) names.push_back(t.entries[i].name);
  return names;
}

// Level 5 doubles the connect time and level 4 multiplies it by 3/2, so 100 ms at level 5 scores
// 200 and falls behind 150 ms at level 0. Ties are not stable: the expected orders are those of
// neighbour swaps made on equal scores too, which turn a, b, c into b, c, a and then into c, b, a.
TEST(Ranking, OrdersByWeightedConnectTimeWithUnreachableLast) {
  const struct {
    const char* what;
    std::vector<Host> in;
    std::vector<std::string> out;
  } cases[] = {
      {"level 5 doubles", {{"a", 1, 5, 100}, {"b", 1, 0, 150}}, {"b", "a"}},
      {"level 4 weighs 3/2 (150 > 140)", {{"a", 1, 4, 100}, {"b", 1, 0, 140}}, {"b", "a"}},
      {"level 4 weighs 3/2 (150 < 160)", {{"a", 1, 4, 100}, {"b", 1, 0, 160}}, {"a", "b"}},
      {"other levels count as they are", {{"a", 1, 3, 100}, {"b", 1, 9, 90}}, {"b", "a"}},
      {"unreachable hosts go last",
       {{"u1", 1, 5, U}, {"a", 1, 0, 50}, {"u2", 1, 0, U}, {"b", 1, 0, 30}},
       {"b", "a", "u2", "u1"}},  // two unreachable neighbours are exchanged too
      {"equal scores are exchanged", {{"a", 1, 0, 100}, {"b", 1, 5, 50}}, {"b", "a"}},
      {"three equal scores", {{"a", 1, 0, 0}, {"b", 1, 0, 0}, {"c", 1, 0, 0}}, {"c", "b", "a"}},
      {"one host does not wrap", {{"a", 1, 0, 10}}, {"a"}},
      {"one unreachable host", {{"u", 1, 5, U}}, {"u"}},
      {"no host", {}, {}},
  };
  for (const auto& c : cases) {
    HostTable t = MakeTable(c.in);
    rank_hosts(&t);
    EXPECT_EQ(Names(t), c.out) << c.what;
  }
}

TEST(Candidates, NameLengthAndCountLimits) {
  reset_candidates();
  EXPECT_EQ(add_candidate(std::string(100, 'h').c_str(), 8089), 1);
  EXPECT_EQ(add_candidate(std::string(99, 'h').c_str(), 8089), 0);
  std::string wide;
  for (int i = 0; i < 99; ++i) wide += "\xC3\xA9";  // 99 characters, 198 bytes
  EXPECT_EQ(add_candidate(wide.c_str(), 8089), 0);
  // The limit counts characters, not bytes: 198 bytes passed above as 99 characters, and one more
  // character makes 100.
  EXPECT_EQ(add_candidate((wide + "x").c_str(), 8089), 1);
  // Two names were accepted above and the two refused ones took no slot, so 14 more fill the list
  // to 16.
  for (int i = 2; i < 16; ++i) ASSERT_EQ(add_candidate("127.0.0.1", 1), 0);
  EXPECT_EQ(add_candidate("127.0.0.1", 1), 2);  // the seventeenth
  reset_candidates();
  EXPECT_EQ(speed_test_percent(), 0);
  EXPECT_EQ(start_speed_test(), 3);
}

TEST(HostChoice, FirstNextAndReachable) {
  // A reachable first host with three unreachable ones behind it: next_host wraps to 0.
  set_host_table(MakeTable({{"a", 1, 0, 5}, {"u1", 2, 5, U}, {"u2", 3, 5, U}, {"u3", 4, 5, U}}));
  std::string name;
  uint32_t port = 0;
  ASSERT_TRUE(first_host(&name, &port));
  EXPECT_EQ(name, "a");
  ASSERT_TRUE(next_host(&name, &port));
  EXPECT_EQ(name, "a");
  EXPECT_EQ(current_host_index(), 0u);
  EXPECT_EQ(count_reachable_hosts(), 1);

  // next_host skips unreachable entries and rotates.
  set_host_table(MakeTable({{"a", 1, 0, 5}, {"u", 2, 5, U}, {"b", 3, 0, 7}}));
  // The position is at entry 0 after set_host_table, so the scan passes u and stops at b; the call
  // after it wraps from entry 2 to 0.
  ASSERT_TRUE(next_host(&name, &port));
  EXPECT_EQ(name, "b");
  EXPECT_EQ(port, 3u);
  ASSERT_TRUE(next_host(&name, &port));
  EXPECT_EQ(name, "a");

  // An unreachable first entry gives nothing from first_host; next_host still reaches entry 0.
  set_host_table(MakeTable({{"u", 1, 5, U}, {"v", 2, 5, U}}));
  EXPECT_FALSE(first_host(&name, &port));
  ASSERT_TRUE(next_host(&name, &port));
  EXPECT_EQ(name, "u");
  EXPECT_EQ(count_reachable_hosts(), 0);
  // The scan stops at entry 0 when it wraps there, before a reachable entry behind it.
  set_host_table(MakeTable({{"u", 1, 5, U}, {"b", 2, 0, 7}, {"v", 3, 5, U}}));
  // Puts the position on b. From there the scan rejects v, wraps to entry 0 and returns u although
  // it is unreachable, so b is not offered again.
  ASSERT_TRUE(take_host(1, &name, &port));
  ASSERT_TRUE(next_host(&name, &port));
  EXPECT_EQ(name, "u");

  // One host: no next host.
  set_host_table(MakeTable({{"a", 1, 0, 5}}));
  EXPECT_FALSE(next_host(&name, &port));
  set_host_table(HostTable{});
  EXPECT_FALSE(first_host(&name, &port));
}

class SpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_patch_log_for_testing();
    NetworkTimeouts t;
    // A server that never answers holds its probe for this long, so a short limit keeps the tests
    // quick.
    t.probe_receive_ms = 100;
    set_network_timeouts(t);
    reset_candidates();
  }
  void TearDown() override {
    set_network_timeouts(NetworkTimeouts{});
    set_host_table(HostTable{});
  }
  // Polls like the controller until every probe is done (bounded).
  void RunToCompletion() {
    ASSERT_EQ(start_speed_test(), 0);
    // At most 200 waits of 50 ms, about 10 seconds, so a stuck probe fails the assertion below
    // instead of hanging the run.
    for (int i = 0; i < 200 && speed_test_percent() < 100; ++i) platform::SleepMilliseconds(50);
    ASSERT_EQ(speed_test_percent(), 100);
    finish_speed_test();
  }
  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
};

TEST_F(SpeedTest, ProbesRankServersAndWriteTheResultFile) {
  testing::FakePatchServer busy;
  busy.load_level = 4;
  // Connects but never answers the load query: load level 5.
  testing::LoopbackServer silent([](int fd) {
    char sink[64];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  uint16_t closed = testing::UnusedPort();
  ASSERT_EQ(add_candidate("127.0.0.1", closed), 0);
  ASSERT_EQ(add_candidate("127.0.0.1", busy.port()), 0);
  ASSERT_EQ(add_candidate("127.0.0.1", silent.port()), 0);
  RunToCompletion();

  HostTable t = host_table();
  ASSERT_EQ(t.count, 3u);
  // The silent server counts as reachable: its connection succeeded, and only the load answer is
  // missing.
  EXPECT_EQ(count_reachable_hosts(), 2);
  EXPECT_EQ(t.current, 0u);
  EXPECT_EQ(t.entries[2].port, closed);
  EXPECT_EQ(t.entries[2].connect_ms, U);
  for (int i = 0; i < 2; ++i) {
    const HostEntry& e = t.entries[i];
    EXPECT_NE(e.connect_ms, U);
    // Either of the two may come first, since loopback connect times vary, so the entry is told
    // apart by its port.
    EXPECT_EQ(e.load_level, e.port == busy.port() ? 4u : 5u);
  }
  for (uint32_t i = 3; i < kMaxHosts; ++i) EXPECT_EQ(t.entries[i].connect_ms, U);

  // The file holds the count and then one line per host in ranked order. The text is built from
  // the table because ports and times differ between runs.
  std::string expected = "3\r\r\n";
  for (int i = 0; i < 3; ++i)
    expected += "127.0.0.1 " + std::to_string(t.entries[i].port) + " " +
                std::to_string(t.entries[i].load_level) + " " + std::to_string(t.entries[i].connect_ms) +
                "\r\r\n";
  EXPECT_EQ(dir_.Read("testspeedresult.txt"), expected);
  EXPECT_NE(expected.find(" 5 4294967295\r\r\n"), std::string::npos);
}

TEST_F(SpeedTest, EveryProbeFailing) {
  ASSERT_EQ(add_candidate("127.0.0.1", testing::UnusedPort()), 0);
  ASSERT_EQ(add_candidate("127.0.0.1", testing::UnusedPort()), 0);
  RunToCompletion();
  EXPECT_EQ(host_table().count, 2u);
  EXPECT_EQ(count_reachable_hosts(), 0);
  std::string name;
  uint32_t port;
  EXPECT_FALSE(first_host(&name, &port));
}

TEST_F(SpeedTest, FinishBeforeTheProbesEndMarksThemUnreachable) {
  testing::LoopbackServer silent([](int fd) {
    char sink[64];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  ASSERT_EQ(add_candidate("127.0.0.1", silent.port()), 0);
  ASSERT_EQ(start_speed_test(), 0);
  finish_speed_test();  // the probe is still waiting for its answer
  // Left to run, the probe would have ended as reachable at level 5, since the connection
  // succeeds; finishing early overrides that.
  EXPECT_EQ(count_reachable_hosts(), 0);
  // The next test's candidates are not touched by the old probe.
  reset_candidates();
  EXPECT_EQ(speed_test_percent(), 0);
  // Longer than the 100 ms receive limit, so the old probe can end while this test still runs and
  // after the list was reset.
  platform::SleepMilliseconds(700);
}

TEST(DiskSpace, ThresholdsAndUnknownFreeSpace) {
  TempDir dir;
  ScopedChdir chdir(dir.path());
  reset_patch_log_for_testing();
  create_patch_log();
  // One byte short of 1201 MiB, so 1200 passes and 1201 fails: a part of a MiB does not count.
  set_free_space_source([](uint64_t* bytes) {
    *bytes = 1200ull * 1048576 + 1048575;
    return true;
  });
  EXPECT_TRUE(isEnoughDiskFreeSpace(1200));
  EXPECT_FALSE(isEnoughDiskFreeSpace(1201));
  set_free_space_source([](uint64_t*) { return false; });
  EXPECT_TRUE(isEnoughDiskFreeSpace(1200));  // cannot tell: go on
  set_free_space_source(nullptr);
  EXPECT_TRUE(isEnoughDiskFreeSpace(0));
  EXPECT_FALSE(isEnoughDiskFreeSpace(0xFFFFFFFFu));  // the real volume has less than 4 PiB
  destroy_patch_log();
  EXPECT_NE(dir.Read("launcher.log").find("isEnoughDiskFreeSpace:"), std::string::npos);
  EXPECT_NE(dir.Read("launcher.log").find(",GetDiskFreeSpaceEx fail,errcode:"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::patch
