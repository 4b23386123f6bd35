// Slots of the patch server go by need: idle peers spread over many addresses cannot keep a
// player out, and many players behind one address all install, each with the real engine
// command line against the real server with its default limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "patch/format.h"
#include "patch/session_support.h"
#include "support/temp_dir.h"

namespace brimvale::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A peer that greets from its own loopback address and then only sends keep-alives.
class Hog {
 public:
  Hog(uint16_t port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) Send(1);
  }
  ~Hog() { ::close(fd_); }
  Hog(const Hog&) = delete;
  Hog& operator=(const Hog&) = delete;
  void Send(uint32_t command) {
    uint8_t header[12] = {};
    patch::Store32(header, command);
    ssize_t ignored = ::send(fd_, header, sizeof header, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
  }

 private:
  int fd_ = -1;
};

Tree SmallGame() {
  Tree t;
  for (int i = 0; i < 40; ++i) t["data/item" + std::to_string(i) + ".txt"] = Content(200 + 37 * i, i);
  t["mesh/a.mesh"] = Content(30000, 50);
  t["Brimvale.exe"] = "MZ" + Content(20000, 51);
  return t;
}

class SlotsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    published_ = new TempDir();
    WriteTree(published_->file("src"), SmallGame());
    ok_ = PublishBuild(published_->file("src"), published_->file("pub"), "0x06020005");
  }
  static void TearDownTestSuite() {
    delete published_;
    published_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_); }

  // Starts count installs at once into their own folders; how many ended with each status
  // (-1: still running after the bound, then killed).
  std::map<int, int> InstallAtOnce(uint16_t port, int count, const std::string& prefix) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
      pids.push_back(Spawn({PatchBinary(), "--dir", GameDir(prefix, i), "--server",
                            "127.0.0.1:" + std::to_string(port), "--jobs", "1", "--quiet"}));
    }
    std::map<int, int> statuses;
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(240);
    for (pid_t pid : pids) {
      int status = 0, code = -1;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > bound) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          status = -1;
          break;
        }
        ::usleep(20000);
      }
      if (status != -1 && WIFEXITED(status)) code = WEXITSTATUS(status);
      ++statuses[code];
    }
    return statuses;
  }

  std::string GameDir(const std::string& prefix, int i) const {
    return work_.file(prefix + std::to_string(i));
  }

  static TempDir* published_;
  static bool ok_;
  TempDir work_;
};

TempDir* SlotsTest::published_ = nullptr;
bool SlotsTest::ok_ = false;

// 20 addresses of 16 greeted connections each would fill the 256 slots by arrival; by need,
// the connection idle longest makes way and the player installs.
TEST_F(SlotsTest, IdleHogsOnTwentyAddressesDoNotKeepAPlayerOut) {
  Server server({"--repo", published_->file("pub")});
  ASSERT_NE(server.port(), 0);
  std::vector<std::unique_ptr<Hog>> hogs;
  for (int address = 1; address <= 20; ++address)
    for (int i = 0; i < 16; ++i)
      hogs.push_back(std::make_unique<Hog>(server.port(), "127.0.9." + std::to_string(address)));
  std::atomic<bool> done{false};
  std::thread keep_alive([&] {
    while (!done.load()) {
      for (auto& hog : hogs) hog->Send(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // all of them idle now
  std::map<int, int> statuses = InstallAtOnce(server.port(), 1, "player");
  done = true;
  keep_alive.join();
  EXPECT_EQ(statuses[0], 1) << "the player's install ended otherwise";
  EXPECT_EQ(VerifyInstall(GameDir("player", 0), SmallGame()), "");
}

// Players behind one address (a NAT) install at the same time with the server's defaults: the
// per-address cap counts idle connections only, and an install refused in the first moment
// comes back after a pause.
TEST_F(SlotsTest, ManyInstallsFromOneAddressAllSucceed) {
  for (int count : {50, 200}) {
    SCOPED_TRACE(count);
    Server server({"--repo", published_->file("pub")});
    ASSERT_NE(server.port(), 0);
    const std::string prefix = "nat" + std::to_string(count) + "-";
    std::map<int, int> statuses = InstallAtOnce(server.port(), count, prefix);
    EXPECT_EQ(statuses[0], count);
    for (const auto& [status, n] : statuses)
      if (status != 0) ADD_FAILURE() << n << " installs ended with " << status;
    EXPECT_EQ(VerifyInstall(GameDir(prefix, count - 1), SmallGame()), "");
  }
}

}  // namespace
}  // namespace brimvale::testing
