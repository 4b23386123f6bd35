/*
 * Runs the patch client's connect, read, batch-read and directory-fetch calls against an
 * in-process fake server and checks results, request counters, log text and the recorded final
 * code. The fixture points a one-entry host table at that server and shortens the receive
 * time-out; a test then sets a fault in the server's fields, such as cut_replies or version,
 * before the call it judges. Host table, time-outs, network switch and patch log outlive a single
 * test, so SetUp and TearDown put them into a known state. The Recvn tests need none of this and
 * use a bare socket pair.
 */
#include "patch/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/patch_log.h"
#include "loopback_server.h"
#include "patch/hosts.h"
#include "patch/repository.h"
#include "platform/socket.h"
#include "repo_builder.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using testing::FakePatchServer;
using testing::ScopedChdir;
using testing::TempDir;

// The i >> 8 term keeps the bytes from repeating every 256, so data read from an offset that is
// wrong by 256 does not match by chance. With seed 1, index 0 gives 1 and index 256 gives 1 + 1792
// + 1 = 1794, which is 2 as a byte. The whole pattern repeats after 65536 bytes.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

void OneHost(uint16_t port) {
  HostTable t;
  t.count = 1;
  t.entries[0] = {"127.0.0.1", port, 0, 1};
  set_host_table(t);
}

class ProtocolTest : public ::testing::Test {
 protected:
  // By now chdir_ has moved the process into the temporary directory, so the log created here is
  // the launcher.log that Log() reads. The client's header gets the server's version, since
  // client_reconnect returns success only when the two agree.
  void SetUp() override {
    reset_patch_log_for_testing();
    create_patch_log();
    set_network_enabled(true);
    NetworkTimeouts t;
    // Each keep-alive costs one receive time-out of waiting, so 50 ms keeps a reply held for four
    // of them at about 200 ms.
    t.receive_ms = 50;
    t.send_ms = 1000;
    set_network_timeouts(t);
    server_.version = 0x06020007;
    server_.pack = Pattern(300000, 1);
    server_.packblock = Pattern(5000, 9);
    client_.header.version = 0x06020007;
    OneHost(server_.port());
  }
  // A version mismatch or a test itself may leave the network switched off and the host table
  // empty or changed, so both are set again here, whatever the test did.
  void TearDown() override {
    client_disconnect(&client_);
    set_network_timeouts(NetworkTimeouts{});
    set_network_enabled(true);
    set_host_table(HostTable{});
    destroy_patch_log();
  }
  void Connect() {
    uint32_t version = 0;
    ASSERT_EQ(client_reconnect(&client_, true, &version), kResultSuccess);
    ASSERT_EQ(version, 0x06020007u);
  }
  // The log is closed before the file is read and opened again so that later messages are still
  // recorded. Callers may use the length of an earlier result as a search offset, which counts on
  // the reopened file being continued.
  std::string Log() {
    destroy_patch_log();
    std::string text = dir_.Read("launcher.log");
    create_patch_log();
    return text;
  }

  // The order matters: chdir_ is initialised from dir_.path(), and since members are destroyed in
  // reverse, it goes before the directory does.
  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
  FakePatchServer server_;
  PatchClient client_;
};

// recvn over a socket pair whose peer answers only after a number of keep-alives.
struct Pair {
  // Only a, the end handed to recvn, gets the 30 ms receive time-out; b plays the peer.
  platform::Socket a, b;
  Pair() {
    EXPECT_TRUE(platform::CreateSocketPair(&a, &b));
    EXPECT_TRUE(a.SetReceiveTimeout(30));
  }
  void Send(const char* text) { ASSERT_EQ(b.SendAll(text, std::strlen(text)), platform::SocketResult::kOk); }
  // A receive may deliver part of a record, so reading goes on at data + got until size bytes are
  // there. Any result but kOk ends it with false.
  bool ReadFully(uint8_t* data, size_t size) {
    for (size_t got = 0, n = 0; got < size; got += n)
      if (b.Receive(data + got, size - got, &n) != platform::SocketResult::kOk) return false;
    return true;
  }
};

TEST(Recvn, FourTimeoutsThenSuccessFifthReturnsThePartialCount) {
  // With 4, "abc" arrives, four time-outs each send a 12-byte keep-alive, and "defgh" completes
  // the 8 bytes. With 5, the fifth time-out returns the 3 bytes held so far. The peer waits for
  // that fifth keep-alive too, so it has to be sent before recvn gives up.
  for (int keepalives_before_rest : {4, 5}) {
    Pair pair;
    std::thread peer([&] {
      pair.Send("abc");
      for (int i = 0; i < keepalives_before_rest; ++i) {
        uint8_t k[12];
        ASSERT_TRUE(pair.ReadFully(k, 12));
        ASSERT_EQ(k[0], CMD_KEEPALIVE);
      }
      pair.Send("defgh");
    });
    char buffer[8];
    long long got = recvn(pair.a, buffer, sizeof buffer);
    peer.join();
    if (keepalives_before_rest == 4) {
      EXPECT_EQ(got, 8);
      EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
    } else {
      EXPECT_EQ(got, 3);  // the fifth time-out ends the call
    }
  }
}

TEST(Recvn, PeerClosingReturnsWhatArrived) {
  Pair pair;
  pair.Send("ab");
  // Shutting down the sending side ends the stream after "ab", so recvn returns 2 instead of
  // waiting for the other six bytes.
  ASSERT_TRUE(pair.b.ShutdownSend());
  char buffer[8];
  EXPECT_EQ(recvn(pair.a, buffer, sizeof buffer), 2);
}

TEST_F(ProtocolTest, ReconnectGreetsAndComparesVersions) {
  Connect();
  EXPECT_TRUE(network_enabled());
  EXPECT_TRUE(client_.socket.valid());
  EXPECT_EQ(server_.hellos, 1);
  EXPECT_NE(Log().find(", connect 127.0.0.1 success\r\n"), std::string::npos);

  // Another version: still connected, reads stop without touching the network.
  server_.version = 0x06020008;
  uint32_t version = 0;
  EXPECT_EQ(client_reconnect(&client_, true, &version), kResultVersionMismatch);
  EXPECT_EQ(version, 0x06020008u);
  EXPECT_TRUE(client_.socket.valid());
  EXPECT_FALSE(network_enabled());
  uint8_t buffer[16];
  EXPECT_EQ(client_read(&client_, buffer, 0, sizeof buffer, kWhichPack), 0u);
  Range r{0, 16};
  // A refused batch gives -1, not 0, because 0 is the valid result of a batch whose ranges are all
  // empty.
  EXPECT_EQ(client_read_blocks(&client_, &r, 1, batch_buffer()), -1);
  EXPECT_EQ(server_.data_requests + server_.range_requests, 0);
  EXPECT_NE(Log().find(", version error, not consistant\r\n"), std::string::npos);
  EXPECT_EQ(final_code(0), 0u);  // not a recorded code

  // With nothing installed (version 0) the mismatch is not logged.
  size_t logged = Log().size();
  // The log length was taken first, so the search below starts behind the "version error" line of
  // the earlier mismatch.
  client_.header.version = 0;
  EXPECT_EQ(client_reconnect(&client_, true, &version), kResultVersionMismatch);
  EXPECT_EQ(Log().find("version error", logged), std::string::npos);
}

TEST_F(ProtocolTest, ReconnectFailures) {
  // One unreachable host with first host set: tried once, then code 27.
  uint16_t closed = testing::UnusedPort();
  OneHost(closed);
  uint32_t version = 0;
  EXPECT_EQ(client_reconnect(&client_, true, &version), kResultNoConnection);
  EXPECT_FALSE(client_.socket.valid());
  EXPECT_EQ(final_code(0), 27u);
  // 111 is ECONNREFUSED on Linux: nothing listens on the unused port.
  EXPECT_NE(Log().find(", connect fail, errcode:111\r\n"), std::string::npos);

  // No host to pick: the address in the record is tried four times, 200 ms apart. A server
  // that closes before the greeting makes every attempt fail.
  testing::LoopbackServer rude([](int) {});
  set_host_table(HostTable{});
  // With the host table empty, client_reconnect falls back on server_addresses, which therefore
  // has to be filled beforehand.
  ASSERT_EQ(resolve_host("127.0.0.1", rude.port(), &client_.server_addresses), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_reconnect(&client_, false, &version), kResultNoConnection);
  // Waits merely between four attempts would come to 600 ms; the bound of 800 ms means that each
  // attempt brings its own wait of 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  EXPECT_EQ(rude.connections(), 4);
}

// Every address of the server is tried in turn, of either family: one that refuses does not
// hide the next.
TEST_F(ProtocolTest, ReconnectTriesEveryAddressOfTheServer) {
  std::vector<platform::SocketAddress> refusing, listening;
  ASSERT_EQ(resolve_host("::1", testing::UnusedPort(), &refusing), 0);
  ASSERT_EQ(resolve_host("127.0.0.1", server_.port(), &listening), 0);
  // The refusing address comes first, otherwise the call would succeed without ever needing the
  // second one.
  client_.server_addresses = {refusing[0], listening[0]};
  set_host_table(HostTable{});  // no host to pick: the addresses in the record
  uint32_t version = 0;
  EXPECT_EQ(client_reconnect(&client_, false, &version), kResultSuccess);
  EXPECT_EQ(server_.hellos, 1);
}

TEST_F(ProtocolTest, ReconnectRotatesThroughTheHostTable) {
  FakePatchServer second;
  second.version = 0x06020007;
  HostTable t;
  t.count = 2;
  t.entries[0] = {"127.0.0.1", testing::UnusedPort(), 0, 1};
  t.entries[1] = {"127.0.0.1", second.port(), 0, 2};
  set_host_table(t);
  uint32_t version = 0;
  EXPECT_EQ(client_reconnect(&client_, true, &version), kResultSuccess);  // entry 0 fails, entry 1 answers
  EXPECT_EQ(current_host_index(), 1u);
  EXPECT_EQ(second.hellos, 1);
  // Without first host from index 1: back to entry 0 (refused), then on to entry 1.
  EXPECT_EQ(client_reconnect(&client_, false, &version), kResultSuccess);
  EXPECT_EQ(second.hellos, 2);
}

TEST_F(ProtocolTest, ClientReadSingleRanges) {
  Connect();
  std::vector<uint8_t> buffer(70000);
  ASSERT_EQ(client_read(&client_, buffer.data(), 1000, 70000, kWhichPack), 70000u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), server_.pack.begin() + 1000));
  // packblock was filled from another seed than pack, so bytes taken from the wrong file would not
  // compare equal.
  ASSERT_EQ(client_read(&client_, buffer.data(), 10, 100, kWhichPackblock), 100u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, server_.packblock.begin() + 10));
  int before = server_.data_requests;
  EXPECT_EQ(client_read(&client_, buffer.data(), 0, 0, kWhichPack), 0u);  // sends nothing
  EXPECT_EQ(server_.data_requests, before);

  // Without a socket the read connects first.
  client_disconnect(&client_);
  ASSERT_EQ(client_read(&client_, buffer.data(), 5, 10, kWhichPack), 10u);
  // One connection came from Connect() and the second from the read, which found the socket
  // closed.
  EXPECT_EQ(server_.connections(), 2);
}

TEST_F(ProtocolTest, ReadReplyCutOnceIsRetriedTwiceIsTheTimeoutCode) {
  Connect();
  std::vector<uint8_t> buffer(4000);
  // cut_replies is the number of coming replies that the server breaks off. With 1, the first
  // attempt fails, the client reconnects and asks again, and the second reply is whole: two
  // connections and no recorded code.
  server_.cut_replies = 1;
  ASSERT_EQ(client_read(&client_, buffer.data(), 0, 4000, kWhichPack), 4000u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), server_.pack.begin()));
  EXPECT_EQ(server_.connections(), 2);
  EXPECT_EQ(final_code(0), 0u);

  // Now the retry is cut as well. There is no third attempt: the read returns 0, closes the socket
  // and records 28.
  server_.cut_replies = 2;
  EXPECT_EQ(client_read(&client_, buffer.data(), 0, 4000, kWhichPack), 0u);
  EXPECT_FALSE(client_.socket.valid());
  EXPECT_EQ(final_code(0), 28u);
  EXPECT_NE(Log().find("client_read:"), std::string::npos);
}

TEST_F(ProtocolTest, RetryThatMeetsANewServerVersionStoresNothing) {
  Connect();
  std::vector<uint8_t> buffer(4000, 0xEE);
  server_.cut_replies = 1;
  // The retry has to reconnect, and the greeting then names another version than the client's
  // header. The read gives up with 0, as offsets into the old pack need not fit the new one.
  server_.version_after_cut = 0x06020008;
  EXPECT_EQ(client_read(&client_, buffer.data(), 0, 4000, kWhichPack), 0u);
  EXPECT_FALSE(network_enabled());
  // The same for a batch.
  set_network_enabled(true);
  // Connect() expects the old version again. version_after_cut is not set anew, so the batch below
  // relies on it still holding the newer version.
  server_.version = 0x06020007;
  client_disconnect(&client_);
  Connect();
  server_.cut_replies = 1;
  Range r{0, 1000};
  EXPECT_EQ(client_read_blocks(&client_, &r, 1, batch_buffer()), -1);
}

TEST_F(ProtocolTest, ReceiveTimeoutsAreAnsweredWithKeepalives) {
  Connect();
  std::vector<uint8_t> buffer(100);
  // Four is the most that recvn bears, as the fifth time-out ends the call. The single connection
  // shows that the reply was waited for and not asked for again.
  server_.hold_for_keepalives = 4;  // the shortened receive time-out runs out four times
  ASSERT_EQ(client_read(&client_, buffer.data(), 0, 100, kWhichPack), 100u);
  EXPECT_EQ(server_.keepalives, 4);
  EXPECT_EQ(server_.connections(), 1);
  EXPECT_NE(Log().find(",recvn:"), std::string::npos);
  EXPECT_NE(Log().find(",recv timeout\r\n"), std::string::npos);
}

TEST_F(ProtocolTest, LocalPackIsReadWithoutTheNetwork) {
  dir_.Write("local.pack", "0123456789");
  // With a local file in client_.pack the read is served from it, so it works although the network
  // is switched off. Offset 8 of the 10-byte file leaves 2 bytes, and the short count is returned.
  client_.pack = SysCreateFileA("local.pack", platform::Access::kRead, platform::Disposition::kOpenExisting);
  set_network_enabled(false);
  char buffer[4];
  EXPECT_EQ(client_read(&client_, buffer, 3, 4, kWhichPack), 4u);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(client_read(&client_, buffer, 8, 4, kWhichPack), 2u);  // what the file has
  EXPECT_EQ(server_.connections(), 0);
}

TEST_F(ProtocolTest, BatchedRanges) {
  Connect();
  // The offsets are deliberately out of order: the reply is laid down in the order of the request.
  // The lengths add up to 10 + 3 + 10 = 23, and the range at 299990 ends exactly at the pack's
  // 300000 bytes.
  const std::vector<Range> ranges = {{100, 10}, {50000, 0}, {7, 3}, {299990, 10}, {0, 0}};
  ASSERT_EQ(client_read_blocks(&client_, ranges.data(), ranges.size(), batch_buffer()), 23);
  EXPECT_EQ(server_.last_range_count, 3);  // empty ranges are not sent
  std::vector<uint8_t> expected;
  for (const Range& r : ranges)
    expected.insert(expected.end(), server_.pack.begin() + r.offset,
                    server_.pack.begin() + r.offset + r.length);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), batch_buffer()));

  // A batch of empty ranges succeeds without a request.
  const std::vector<Range> empty = {{5, 0}, {9, 0}};
  int before = server_.range_requests;
  EXPECT_EQ(client_read_blocks(&client_, empty.data(), empty.size(), batch_buffer()), 0);
  EXPECT_EQ(server_.range_requests, before);

  // The reply must fit the batch buffer, the request the range limit.
  std::vector<Range> exact(4, Range{0, 65536});
  // 4 * 65536 = 262144 bytes just fill the buffer; the extra range of one byte makes the batch
  // fail. The ranges of one byte below stay far under that size, so with them it is the count that
  // decides: 1024 pass, 1025 do not.
  EXPECT_EQ(client_read_blocks(&client_, exact.data(), 4, batch_buffer()), 262144);
  exact.push_back({0, 1});
  EXPECT_EQ(client_read_blocks(&client_, exact.data(), 5, batch_buffer()), -1);
  std::vector<Range> many(1025, Range{0, 1});
  EXPECT_EQ(client_read_blocks(&client_, many.data(), 1024, batch_buffer()), 1024);
  EXPECT_EQ(client_read_blocks(&client_, many.data(), 1025, batch_buffer()), -1);

  // Cut once: retried; cut twice: failure with the time-out code.
  server_.cut_replies = 1;
  EXPECT_EQ(client_read_blocks(&client_, ranges.data(), ranges.size(), batch_buffer()), 23);
  server_.cut_replies = 2;
  EXPECT_EQ(client_read_blocks(&client_, ranges.data(), ranges.size(), batch_buffer()), -1);
  EXPECT_EQ(final_code(0), 28u);
}

class DirFetchTest : public ProtocolTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because it prepares the log, the host table and the
    // versions that the fetches depend on.
    ProtocolTest::SetUp();
    testing::RepoBuilder b;
    b.header().version = 0x06020007;
    b.AddItem(kNone, "hero", {.size = 10});
    image_ = b.Build();
    server_.dir = image_;
  }
  // An undamaged copy of what the server offers, kept because tests change server_.dir.
  std::vector<uint8_t> image_;
};

TEST_F(DirFetchTest, FetchesAndChecksTheDirectoryFile) {
  Connect();
  EXPECT_EQ(fetch_main_dir(&client_, "server"), kResultSuccess);
  std::string got = dir_.Read("server.dir");
  EXPECT_EQ(got, std::string(image_.begin(), image_.end()));

  // A damaged copy is fetched three times in all, then removed with 33.
  server_.dir[40] ^= 1;
  int before = server_.data_requests;
  EXPECT_EQ(fetch_main_dir(&client_, "server"), kResultDirChecksum);
  // The damage is in the server's own copy, so every new fetch brings the same bad checksum until
  // the attempts are used up.
  EXPECT_EQ(server_.data_requests - before, 3);
  EXPECT_FALSE(platform::FileExists("server.dir"));
}

TEST_F(DirFetchTest, BrokenOrOversizedRepliesLeaveNoFile) {
  Connect();
  // An old file is put there first, so its absence afterwards shows that the failed fetch removed
  // it.
  dir_.Write("server.dir", "old");
  server_.cut_replies = 2;  // each reply breaks off after its length
  EXPECT_EQ(client_get_main(&client_, "server"), -1);
  EXPECT_FALSE(platform::FileExists("server.dir"));
  EXPECT_EQ(final_code(0), 28u);
  EXPECT_EQ(fetch_main_dir(&client_, "server"), kResultSuccess);  // reconnects and fetches

  // A length beyond the bound is no directory file: nothing is allocated or written.
  server_.wrong_dir_length = static_cast<int>(kMaxDirFileSize + 1);
  EXPECT_EQ(fetch_main_dir(&client_, "main"), kResultFetchDir);
  EXPECT_FALSE(platform::FileExists("main.dir"));
  // The bound itself is still accepted, so this call fails later than the one above, when the
  // promised bytes do not come.
  server_.wrong_dir_length = static_cast<int>(kMaxDirFileSize);  // allowed, but the reply ends early
  EXPECT_EQ(client_get_main(&client_, "main"), -1);
  EXPECT_FALSE(platform::FileExists("main.dir"));
}

TEST_F(DirFetchTest, DirectoryFetchAcceptsANewerServer) {
  Connect();
  server_.cut_replies = 1;
  server_.version_after_cut = 0x06020008;
  // Unlike client_read, this call goes on when the reconnect meets another version, since the
  // directory file is fetched whole and can be checked by itself.
  EXPECT_EQ(client_get_main(&client_, "server"), 0);  // its checksum vouches for it
  EXPECT_EQ(check_main_dir_crc("server.dir"), 1);
}

}  // namespace
}  // namespace brimvale::patch
