// The patch server binary on loopback: every command answered with exactly its length, many
// connections at once, hostile requests closing their connection, idle time-out, reload, abuse
// by one peer, oversized replies, draining on SIGTERM, log rotation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"
#include "support/patchd_process.h"
#include "tests/tools/repo_reader.h"
#include "tools/publish/publisher.h"

namespace brimvale::tools {
namespace {

namespace fs = std::filesystem;
namespace pf = brimvale::patch;
using testing::ReadFileBytes;
using testing::Server;
using testing::TempDir;

class Client {
 public:
  // source: the local loopback address to connect from, so one test can be several peers.
  explicit Client(uint16_t port, int receive_buffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool Send(const std::vector<uint32_t>& words) {
    std::string bytes(words.size() * 4, '\0');
    for (size_t i = 0; i < words.size(); ++i)
      pf::Store32(reinterpret_cast<uint8_t*>(&bytes[i * 4]), words[i]);
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly n bytes, or what came before the peer closed.
  std::string Receive(size_t n) {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, &data[got], n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    data.resize(got);
    return data;
  }
  uint32_t Receive32() {
    std::string b = Receive(4);
    return b.size() == 4 ? pf::Load32(reinterpret_cast<const uint8_t*>(b.data())) : 0xDEADBEEF;
  }
  // The server closed: a read ends (0 or reset) within the given time.
  bool ClosedWithin(int milliseconds) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, milliseconds) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }
  // Reads until the server closes (at most limit bytes or 5 s of silence); the bytes that came.
  size_t DrainUntilClosed(size_t limit) {
    size_t total = 0;
    char buffer[65536];
    while (total < limit) {
      ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
      if (r <= 0) break;
      total += static_cast<size_t>(r);
    }
    return total;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string Publish(const TempDir& dir, const std::string& name, uint32_t version, unsigned seed) {
  for (int i = 0; i < 30; ++i) {
    std::string text(500 + i * 50, static_cast<char>('a' + (seed + i) % 26));
    dir.Write(name + "-src/d/f" + std::to_string(i) + ".txt", text);
  }
  // Incompressible, so a packblock reply is long enough to be under way for a while.
  std::string big(1500000, '\0');
  std::mt19937 rng(seed);
  for (char& c : big) c = static_cast<char>(rng());
  dir.Write(name + "-src/big.assets", big);
  PublishOptions options;
  options.version = version;
  options.block_threshold = 100000;
  options.block_size = 32768;
  options.level = 1;
  PublishSummary summary;
  std::string error;
  EXPECT_TRUE(publish_build(dir.file(name + "-src"), dir.file(name), options, &summary, &error)) << error;
  return dir.file(name);
}

class PatchdTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = Publish(dir_, "repo", 0x00030007, 1); }
  TempDir dir_;
  std::string repo_;
};

TEST_F(PatchdTest, EveryCommandHasExactlyItsAnnouncedLength) {
  Server server({"--repo", repo_, "--load-level", "4", "--log", dir_.file("requests.log")});
  ASSERT_NE(server.port(), 0);
  std::string dir_file = ReadFileBytes(repo_ + "/main.dir");
  std::string pack = ReadFileBytes(repo_ + "/main.pack");
  std::string packblock = ReadFileBytes(repo_ + "/main.packblock");
  ASSERT_GT(pack.size(), 100u);
  ASSERT_GT(packblock.size(), 100u);

  Client c(server.port());
  ASSERT_TRUE(c.connected());
  // Each reply is followed by a hello: a byte too many or too few shows up as a wrong version.
  auto hello_follows = [&] {
    c.Send({1, 0, 0});
    return c.Receive32() == 0x00030007u;
  };
  EXPECT_TRUE(hello_follows());
  c.Send({0, 1, 0xFFFFFFFF});
  uint32_t length = c.Receive32();
  EXPECT_EQ(length, dir_file.size());
  EXPECT_TRUE(c.Receive(length) == dir_file);
  EXPECT_TRUE(hello_follows());
  c.Send({2, 50, 10});
  EXPECT_EQ(c.Receive(50), pack.substr(10, 50));
  EXPECT_TRUE(hello_follows());
  c.Send({6, 40, static_cast<uint32_t>(packblock.size() - 40)});  // up to the very end
  EXPECT_EQ(c.Receive(40), packblock.substr(packblock.size() - 40));
  EXPECT_TRUE(hello_follows());
  c.Send({3, 3, 0, 5, 7, static_cast<uint32_t>(pack.size()), 0, 1, 1});
  EXPECT_EQ(c.Receive(8), pack.substr(5, 7) + pack.substr(1, 1));  // in request order; empty range fine
  EXPECT_TRUE(hello_follows());
  c.Send({2, 0, static_cast<uint32_t>(pack.size())});  // nothing at the end
  c.Send({5, 0, 0});                                   // keep-alive: no reply
  c.Send({7, 0, 0});
  EXPECT_EQ(c.Receive32(), 4u);
  EXPECT_TRUE(hello_follows());

  // One line per request with its command and bytes sent.
  std::string log = ReadFileBytes(dir_.file("requests.log"));
  EXPECT_NE(log.find("cmd=0 arg1=1 arg2=4294967295 sent=" + std::to_string(4 + dir_file.size())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cmd=3 arg1=3 arg2=0 sent=8"), std::string::npos) << log;
  EXPECT_NE(log.find("cmd=5 arg1=0 arg2=0 sent=0"), std::string::npos) << log;
}

TEST_F(PatchdTest, ServesTheReleaseFilesOrSaysItHasNone) {
  std::string without = Publish(dir_, "plain", 0x00030007, 2);
  fs::remove(without + "/main.release");  // as a folder from before releases were signed
  dir_.Write("repo/main.release", "brimvale-release 1\nmanifest bytes\n");
  dir_.Write("repo/main.release.minisig", "untrusted comment: x\nsig\n");
  for (bool has : {false, true}) {
    SCOPED_TRACE(has ? "with" : "without");
    Server server({"--repo", has ? repo_ : without});
    ASSERT_NE(server.port(), 0);
    Client c(server.port());
    ASSERT_TRUE(c.connected());
    for (uint32_t which : {0u, 1u, 2u}) {
      c.Send({8, which, 0});
      uint32_t length = c.Receive32();
      if (!has || which == 2) {
        EXPECT_EQ(length, 0xFFFFFFFFu) << which;  // none: the connection goes on
      } else {
        std::string expected =
            ReadFileBytes(repo_ + (which == 0 ? "/main.release" : "/main.release.minisig"));
        EXPECT_EQ(length, expected.size());
        EXPECT_EQ(c.Receive(length), expected);
      }
      c.Send({1, 0, 0});
      EXPECT_EQ(c.Receive32(), 0x00030007u);
    }
  }
}

TEST_F(PatchdTest, ServesFiftyConnectionsAtOnce) {
  Server server({"--repo", repo_, "--max-per-address", "50"});
  ASSERT_NE(server.port(), 0);
  std::string dir_file = ReadFileBytes(repo_ + "/main.dir");
  std::string pack = ReadFileBytes(repo_ + "/main.pack");
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  // All are open at the same time; each sends its requests before anyone reads.
  for (auto& c : clients) {
    c->Send({1, 0, 0});
    c->Send({0, 1, 0xFFFFFFFF});
    c->Send({3, 2, 0, 0, 16, 16, 16});
    c->Send({7, 0, 0});
  }
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (auto& c : clients) {
    readers.emplace_back([&, client = c.get()] {
      bool ok = client->Receive32() == 0x00030007u;
      uint32_t length = client->Receive32();
      ok = ok && length == dir_file.size() && client->Receive(length) == dir_file;
      ok = ok && client->Receive(32) == pack.substr(0, 32);
      ok = ok && client->Receive32() <= 5u;
      if (ok) ++good;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 50);
}

TEST_F(PatchdTest, HostileRequestsCloseTheirConnection) {
  Server server({"--repo", repo_});
  ASSERT_NE(server.port(), 0);
  uint32_t pack_size = static_cast<uint32_t>(fs::file_size(repo_ + "/main.pack"));
  uint32_t packblock_size = static_cast<uint32_t>(fs::file_size(repo_ + "/main.packblock"));
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
  };
  std::vector<uint32_t> too_many = {3, 1025, 0};
  std::vector<uint32_t> one_bad = {3, 2, 0, 0, 10, pack_size - 5, 6};
  Case cases[] = {
      {"unknown command 4", {4, 0, 0}},
      {"unknown command 9", {9, 0, 0}},
      {"unknown command 0xFFFFFFFF", {0xFFFFFFFF, 0, 0}},
      {"pack range past the end", {2, 2, pack_size - 1}},
      {"pack offset that wraps", {2, 16, 0xFFFFFFF8}},
      {"packblock range past the end", {6, 1, packblock_size}},
      {"1025 ranges", too_many},
      {"one range of a batch outside", one_bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    client.Send({1, 0, 0});
    EXPECT_EQ(client.Receive32(), 0x00030007u);
    client.Send(c.words);
    EXPECT_TRUE(client.ClosedWithin(3000));
  }
  // Still serving.
  Client after(server.port());
  after.Send({1, 0, 0});
  EXPECT_EQ(after.Receive32(), 0x00030007u);
}

TEST_F(PatchdTest, BoundsItsConnectionsAndReportsTheirLoad) {
  Server server({"--repo", repo_, "--max-connections", "2"});
  ASSERT_NE(server.port(), 0);
  Client first(server.port());
  first.Send({7, 0, 0});
  EXPECT_EQ(first.Receive32(), 2u);  // one of two in use
  Client second(server.port());
  second.Send({7, 0, 0});
  EXPECT_EQ(second.Receive32(), 5u);  // full
  Client third(server.port());
  EXPECT_TRUE(third.ClosedWithin(3000));
  first.Send({1, 0, 0});
  EXPECT_EQ(first.Receive32(), 0x00030007u);
}

TEST_F(PatchdTest, IdleConnectionsCloseUnlessKeptAlive) {
  Server server({"--repo", repo_, "--idle-timeout", "1"});
  ASSERT_NE(server.port(), 0);
  Client idle(server.port()), busy(server.port()), partial(server.port());
  partial.Send({1});  // a third of a header, then nothing
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    busy.Send({5, 0, 0});
  }
  EXPECT_TRUE(idle.ClosedWithin(100));
  EXPECT_TRUE(partial.ClosedWithin(100));
  busy.Send({1, 0, 0});
  EXPECT_EQ(busy.Receive32(), 0x00030007u);
}

TEST_F(PatchdTest, ReloadOnHangupServesTheNewVersionToNewHellosAndTheOldToSessionsUnderWay) {
  std::string v2 = Publish(dir_, "repo2", 0x00030008, 2);
  fs::create_directory_symlink(repo_, dir_.file("current"));
  Server server({"--repo", dir_.file("current")});
  ASSERT_NE(server.port(), 0);
  std::string old_packblock = ReadFileBytes(repo_ + "/main.packblock");
  std::string old_dir = ReadFileBytes(repo_ + "/main.dir"), old_pack = ReadFileBytes(repo_ + "/main.pack");
  ASSERT_NE(old_packblock, ReadFileBytes(v2 + "/main.packblock"));
  ASSERT_NE(old_pack, ReadFileBytes(v2 + "/main.pack"));
  // A session that greeted before the reload: it goes on reading the version it was told.
  Client greeted(server.port());
  greeted.Send({1, 0, 0});
  ASSERT_EQ(greeted.Receive32(), 0x00030007u);

  // A long reply is under way, read only in part, while the folder changes and the server reloads.
  Client reading(server.port(), 4096);
  reading.Send({6, static_cast<uint32_t>(old_packblock.size()), 0});
  std::string first = reading.Receive(1000);
  fs::remove(dir_.file("current"));
  fs::create_directory_symlink(v2, dir_.file("current"));
  fs::remove_all(repo_);  // the old files are gone from the folder as well
  ::kill(server.pid(), SIGHUP);
  Client fresh(server.port());
  uint32_t version = 0;
  for (int i = 0; i < 50 && version != 0x00030008u; ++i) {
    fresh.Send({1, 0, 0});
    version = fresh.Receive32();
    if (version != 0x00030008u) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(version, 0x00030008u);
  std::string rest = reading.Receive(old_packblock.size() - 1000);
  EXPECT_TRUE(first + rest == old_packblock);
  // Its next hello moves the connection on to the new version.
  reading.Send({1, 0, 0});
  EXPECT_EQ(reading.Receive32(), 0x00030008u);

  greeted.Send({0, 1, 0xFFFFFFFF});
  EXPECT_EQ(greeted.Receive32(), old_dir.size());
  EXPECT_TRUE(greeted.Receive(old_dir.size()) == old_dir);
  greeted.Send({2, 64, 0});
  EXPECT_TRUE(greeted.Receive(64) == old_pack.substr(0, 64));
  greeted.Send({1, 0, 0});
  EXPECT_EQ(greeted.Receive32(), 0x00030008u);
  std::string new_dir = ReadFileBytes(v2 + "/main.dir");
  greeted.Send({0, 1, 0xFFFFFFFF});
  EXPECT_EQ(greeted.Receive32(), new_dir.size());
  EXPECT_TRUE(greeted.Receive(new_dir.size()) == new_dir);

  // A broken folder is refused and the served version stays.
  fs::remove(dir_.file("current"));
  fs::create_directory(dir_.file("current"));
  ::kill(server.pid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fresh.Send({1, 0, 0});
  EXPECT_EQ(fresh.Receive32(), 0x00030008u);
}

// Lines of a log file that contain text.
std::vector<std::string> LogLines(const std::string& path, const std::string& text) {
  std::istringstream in(ReadFileBytes(path));
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The server writes a connection's last line just after closing it: waits up to 3 s for the
// lines that contain text to reach count, and returns how many there are.
size_t LogLinesSoon(const std::string& path, const std::string& text, size_t count) {
  size_t found = 0;
  for (int i = 0; i < 150 && (found = LogLines(path, text).size()) < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

TEST_F(PatchdTest, OnePeerCannotTakeTheSlotsOfTheOthers) {
  std::string log = dir_.file("server.log");
  Server server({"--repo", repo_, "--greet-timeout", "1", "--log", log});
  ASSERT_NE(server.port(), 0);
  // 300 connections from one address that only send keep-alives, more than the server's 256.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<Client>(server.port(), 0, "127.0.0.2"));
    flood.back()->Send({5, 0, 0});
  }
  Client player(server.port(), 0, "127.0.0.1");
  player.Send({1, 0, 0});
  EXPECT_EQ(player.Receive32(), 0x00030007u);
  // A peer that greets keeps its connection while it sends keep-alives; one that never greets
  // is closed however many keep-alives it sends.
  Client greeted(server.port(), 0, "127.0.0.3");
  greeted.Send({1, 0, 0});
  EXPECT_EQ(greeted.Receive32(), 0x00030007u);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& c : flood) c->Send({5, 0, 0});
    greeted.Send({5, 0, 0});
  }
  // Those the backlog let in late are closed a second after they were let in, later still on
  // a loaded machine or under the sanitizers: the bound is wide, and only the last one waits.
  int closed = 0;
  for (auto& c : flood) closed += c->ClosedWithin(10000);
  EXPECT_EQ(closed, 300);
  greeted.Send({7, 0, 0});
  EXPECT_LE(greeted.Receive32(), 5u);
  // Each flood connection was refused at once or closed for want of a hello; the backlog lets
  // a few in after the first sixteen have gone.
  size_t refused = LogLines(log, "refused reason=\"16 idle connections from 127.0.0.2 already\"").size();
  size_t not_greeted = LogLinesSoon(log, "reason=\"no hello within 1 s\"", 300 - refused);
  EXPECT_GE(not_greeted, 16u);
  EXPECT_EQ(refused + not_greeted, 300u) << refused << " refused";
}

// On "::" one socket serves both families; an IPv4 peer is named (and counted per address) by
// its IPv4 address, as on an IPv4 socket.
TEST_F(PatchdTest, DualStackServesIPv4PeersUnderTheirOwnAddress) {
  std::string log = dir_.file("server.log");
  Server server({"--repo", repo_, "--address", "::", "--log", log});
  ASSERT_NE(server.port(), 0);
  {
    Client v4(server.port());
    ASSERT_TRUE(v4.Send({1, 0, 0}));
    EXPECT_EQ(v4.Receive32(), 0x00030007u);
  }
  EXPECT_GE(LogLinesSoon(log, " 127.0.0.1:", 1), 1u) << ReadFileBytes(log);
  EXPECT_TRUE(LogLines(log, "::ffff:").empty()) << ReadFileBytes(log);
}

TEST_F(PatchdTest, RefusesARangeListWhoseReplyWouldExceedTheCapBeforeSendingAByte) {
  std::string log = dir_.file("server.log");
  std::string pack = ReadFileBytes(repo_ + "/main.pack");
  const auto whole = static_cast<uint32_t>(pack.size());
  const uint64_t cap = uint64_t{2} * whole + 1;
  Server server({"--repo", repo_, "--log", log, "--max-reply", std::to_string(cap)});
  ASSERT_NE(server.port(), 0);
  // 1,024 times the whole pack from a request of 8 KiB.
  std::vector<uint32_t> amplified = {3, 1024, 0};
  for (int i = 0; i < 1024; ++i) amplified.insert(amplified.end(), {0, whole});
  Client c(server.port());
  c.Send({1, 0, 0});
  EXPECT_EQ(c.Receive32(), 0x00030007u);
  c.Send(amplified);
  EXPECT_EQ(c.DrainUntilClosed(size_t{1024} * whole), 0u);
  EXPECT_EQ(LogLinesSoon(log,
                         "reason=\"reply of " + std::to_string(uint64_t{1024} * whole) +
                             " bytes for 1024 ranges over the limit of " + std::to_string(cap) + "\"",
                         1),
            1u)
      << ReadFileBytes(log);

  // Up to the cap the reply is served; a byte more is refused.
  Client d(server.port());
  d.Send({3, 3, 0, 0, whole, 0, whole, 0, 1});
  EXPECT_TRUE(d.Receive(cap) == pack + pack + pack.substr(0, 1));
  d.Send({3, 3, 0, 0, whole, 0, whole, 0, 2});
  EXPECT_EQ(d.DrainUntilClosed(cap + 1), 0u);
}

TEST_F(PatchdTest, TermDrainsRepliesUnderWayThenExits) {
  std::string log = dir_.file("server.log");
  Server server({"--repo", repo_, "--log", log});
  ASSERT_NE(server.port(), 0);
  std::string packblock = ReadFileBytes(repo_ + "/main.packblock");
  Client idle(server.port());
  idle.Send({1, 0, 0});
  EXPECT_EQ(idle.Receive32(), 0x00030007u);
  Client reading(server.port(), 4096);
  reading.Send({6, static_cast<uint32_t>(packblock.size()), 0});
  std::string first = reading.Receive(1000);
  ::kill(server.pid(), SIGTERM);
  // The idle connection goes, no new one is taken, the reply under way completes and its
  // connection may still ask for more.
  EXPECT_TRUE(idle.ClosedWithin(3000));
  Client late(server.port());
  EXPECT_FALSE(late.connected());
  std::string rest = reading.Receive(packblock.size() - 1000);
  EXPECT_TRUE(first + rest == packblock);
  reading.Send({1, 0, 0});
  EXPECT_EQ(reading.Receive32(), 0x00030007u);
  EXPECT_TRUE(reading.ClosedWithin(3000));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(LogLines(log, "reason=\"server stopping\"").size(), 2u) << ReadFileBytes(log);
  EXPECT_TRUE(LogLines(log, "peer closed").empty()) << ReadFileBytes(log);
}

TEST_F(PatchdTest, TermCutsAStalledReplyAfterTheGraceAndASecondTermAtOnce) {
  std::string packblock = ReadFileBytes(repo_ + "/main.packblock");
  for (bool second_signal : {false, true}) {
    SCOPED_TRACE(second_signal ? "second SIGTERM" : "grace over");
    std::string log = dir_.file(second_signal ? "second.log" : "grace.log");
    Server server({"--repo", repo_, "--log", log, "--drain-seconds", second_signal ? "600" : "1"});
    ASSERT_NE(server.port(), 0);
    Client stalled(server.port(), 4096);
    stalled.Send({6, static_cast<uint32_t>(packblock.size()), 0});
    EXPECT_EQ(stalled.Receive(100).size(), 100u);  // then it reads no more
    ::kill(server.pid(), SIGTERM);
    if (second_signal) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::kill(server.pid(), SIGTERM);
    }
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_LT(stalled.DrainUntilClosed(packblock.size()), packblock.size());
    EXPECT_EQ(LogLines(log, "reason=\"server stopped during a reply\"").size(), 1u) << ReadFileBytes(log);
    EXPECT_EQ(LogLines(log, second_signal ? "stopped at once on a second signal, 1 connections cut"
                                          : "stopped, 1 connections cut")
                  .size(),
              1u)
        << ReadFileBytes(log);
  }
}

TEST_F(PatchdTest, HangupReopensTheLogAndLinesAreStampedAndQuoted) {
  std::string log = dir_.file("server.log");
  Server server({"--repo", repo_, "--log", log});
  ASSERT_NE(server.port(), 0);
  {
    Client c(server.port());
    c.Send({1, 0, 0});
    EXPECT_EQ(c.Receive32(), 0x00030007u);
    c.Send({4, 0, 0});
    EXPECT_TRUE(c.ClosedWithin(3000));
  }
  ASSERT_EQ(LogLinesSoon(log, "unknown command 4", 1), 1u);
  fs::rename(log, log + ".1");  // rotation: the server still holds the moved file
  ::kill(server.pid(), SIGHUP);
  for (int i = 0; i < 100 && !fs::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(log));
  {
    Client c(server.port());
    c.Send({1, 0, 0});
    EXPECT_EQ(c.Receive32(), 0x00030007u);
  }
  LogLinesSoon(log, "closed", 1);
  std::string rotated = ReadFileBytes(log + ".1"), fresh = ReadFileBytes(log);
  EXPECT_EQ(LogLines(log + ".1", "reloaded").size(), 0u) << rotated;
  EXPECT_EQ(LogLines(log, "reloaded, version 0x00030007 repo=\"" + repo_ + "\"").size(), 1u) << fresh;
  EXPECT_EQ(LogLines(log + ".1", "closed requests=1 sent=4 reason=\"unknown command 4\"").size(), 1u)
      << rotated;
  EXPECT_EQ(LogLines(log, "closed requests=1 sent=4 reason=\"peer closed\"").size(), 1u) << fresh;
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S.*)");
  for (const auto& line : LogLines(log + ".1", "")) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  for (const auto& line : LogLines(log, "")) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  // The stamp is UTC: its date is today's or yesterday's in UTC, whatever the local zone.
  std::time_t now = std::time(nullptr);
  std::tm utc;
  gmtime_r(&now, &utc);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%dT%H", &utc);
  EXPECT_EQ(fresh.substr(0, 10), std::string(today).substr(0, 10)) << fresh;
}

TEST(PatchdStart, RefusesAMissingOrDamagedRepository) {
  TempDir dir;
  Server missing({"--repo", dir.file("none")});
  EXPECT_EQ(missing.Wait(), 1);
  std::string repo = Publish(dir, "repo", 1, 3);
  std::string image = ReadFileBytes(repo + "/main.dir");
  image[60] ^= 1;
  std::ofstream(repo + "/main.dir", std::ios::binary | std::ios::trunc) << image;
  Server damaged({"--repo", repo});
  EXPECT_EQ(damaged.Wait(), 1);
}

}  // namespace
}  // namespace brimvale::tools
