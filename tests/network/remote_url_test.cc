// Base URLs of the update host, unique query tokens, and the ftp path against a real FTP server.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/linux_process.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks how connection settings become a base URL and time-outs, how a URL gets its unique token,
// and how transfers behave over ftp. The table tests need no network. The last test starts
// FtpServer as a child process, learns the port from its log, and then uses one curl handle to
// fetch a file, ask for a size and resume a partial download. The server object must outlive those
// transfers, because its destructor stops the child.
extern char** environ;
#endif

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "core/launcher_config.h"
#include "network/transfer.h"
#include "loopback_env.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using testing::TempDir;

// Account and password keep their defaults; a test that logs in sets them afterwards.
ConnectionSettings Remote(int protocol, const char* host, const char* host2, uint16_t port,
                          uint32_t timeout) {
  ConnectionSettings remote;
  remote.protocol = protocol;
  remote.host = host;
  remote.host2 = host2;
  remote.port = port;
  remote.timeout = timeout;
  return remote;
}

TEST(RemoteUrlTest, BaseUrlPerHostProtocolAndPort) {
  struct Case {
    ConnectionSettings remote;
    int host_index;
    const char* url;
    int timeout;  // handed back; untouched (-7) when there is no such host
  };
  // A port of 0 leaves the port out of the URL, while any other is written, even ftp's usual 21.
  // The second host counts only if it is neither empty nor identical to the first. Only ftp gets
  // its own scheme here; the SOCKS and none settings still give http. The ftp row also shows the
  // minimum: a setting of 3 is handed back as 5.
  const Case cases[] = {
      {Remote(kProtocolHttp, "a.example", "b.example", 0, 15), 0, "http://a.example/", 15},
      {Remote(kProtocolHttp, "a.example", "b.example", 0, 15), 1, "http://b.example/", 15},
      {Remote(kProtocolHttp, "a.example", "", 0, 15), 1, "", -7},
      {Remote(kProtocolHttp, "a.example", "a.example", 0, 15), 1, "", -7},
      {Remote(kProtocolHttp, "a.example", "A.example", 0, 15), 1, "http://A.example/",
       15},  // exact comparison
      {Remote(kProtocolHttp, "a.example", "", 40000, 15), 0, "http://a.example:40000/", 15},
      {Remote(kProtocolHttp, "a.example", "", 65535, 15), 0, "http://a.example:65535/", 15},
      {Remote(kProtocolFtp, "a.example", "b.example", 21, 3), 1, "ftp://b.example:21/", 5},
      {Remote(kProtocolSocks4, "a.example", "", 0, 15), 0, "http://a.example/", 15},
      {Remote(kProtocolSocks5, "a.example", "", 0, 15), 0, "http://a.example/", 15},
      {Remote(kProtocolNone, "a.example", "", 0, 15), 0, "http://a.example/", 15},
  };
  for (const Case& c : cases) {
    // Each case gets a new handle, so options set for one cannot affect the next.
    CurlEasy handle;
    int timeout = -7;
    std::string url = BuildRemoteBaseUrl(handle, c.remote, c.host_index, &timeout);
    EXPECT_EQ(url, c.url) << c.remote.host << " " << c.remote.host2 << " " << c.host_index;
    EXPECT_EQ(timeout, c.timeout) << c.url;
  }
}

TEST(RemoteUrlTest, TimeOuts) {
  struct Case {
    int protocol;
    uint32_t timeout;
    int transfer;
    int ftp_response;
  };
  // The transfer time-out is at least 5. The ftp response time-out is one less than the
  // transfer's: 30 gives 29, and 3 is first raised to 5 and so gives 4. It is -1 for the other
  // protocols, and also for ftp with 0 or 1u << 31, a value too large for a positive int.
  const Case cases[] = {
      {kProtocolHttp, 0, 5, -1},
      {kProtocolFtp, 0, 5, -1},
      {kProtocolFtp, 3, 5, 4},
      {kProtocolFtp, 1u << 31, 5, -1},
      {kProtocolHttp, 0xffffffffu, 5, -1},
      {kProtocolFtp, 30, 30, 29},
      {kProtocolHttp, 30, 30, -1},
      {kProtocolSocks5, 15, 15, -1},
  };
  for (const Case& c : cases) {
    RemoteTimeouts got = RemoteTimeoutsFor(Remote(c.protocol, "h", "", 0, c.timeout));
    EXPECT_EQ(got.transfer, c.transfer) << c.protocol << " " << c.timeout;
    EXPECT_EQ(got.ftp_response, c.ftp_response) << c.protocol << " " << c.timeout;
  }
}

TEST(RemoteUrlTest, UniqueTokenIs32HexDigits) {
  std::set<std::string> seen;
  const std::regex token("http://h/update/filever.txt\\?[0-9a-f]{32}");
  // The input is the same each time, so only the token can make the results differ.
  for (int i = 0; i < 100; ++i) {
    std::string url = MakeUniqueUrl("http://h/update/filever.txt");
    EXPECT_TRUE(std::regex_match(url, token)) << url;
    seen.insert(url);
  }
  // The set drops duplicates, so 100 entries mean that no token was repeated.
  EXPECT_EQ(seen.size(), 100u);
}

// A real FTP server (Debian's python3-pyftpdlib) on a free loopback port, for the test's life.
// The server logs "starting FTP server on 127.0.0.1:PORT" once it listens.
#ifdef _WIN32
// Under wine: the host's server, in a process of its own.
class FtpServer {
 public:
  // Port 0 lets the system pick a free port, which the log then reveals. The root is translated to
  // the host's form because the server runs outside wine.
  FtpServer(const std::string& root, const std::string& user, const std::string& password)
      : process_({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "0", "-d",
                  testing::HostPath(root), "-u", user, "-P", password}) {
    std::regex listening("starting FTP server on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch match;
    // Ends at the first line that names the port, or when the output ends; port_ is then still 0
    // and the test's assertion on port() fails.
    for (std::string line; port_ == 0 && process_.ReadLine(&line);) {
      if (std::regex_search(line, match, listening)) port_ = std::stoi(match[1]);
    }
  }
  int port() const { return port_; }

 private:
  testing::LinuxProcess process_;
  int port_ = 0;
};
#else
class FtpServer {
 public:
  FtpServer(const std::string& root, const std::string& user, const std::string& password) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the server, apart from the copies made for its
    // output. If the pipe fails, port_ stays 0 and the destructor has nothing to stop.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Both output streams go into the pipe, so the line with the port is seen whichever one
    // carries it.
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     "-m",
                                     "pyftpdlib",
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     "0",
                                     "-d",
                                     root,
                                     "-u",
                                     user,
                                     "-P",
                                     password};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until posix_spawn has
    // returned.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error and may leave the pid undefined, so -1 is stored for the later
    // checks.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child must hold the only write end. With this copy open, read would never report the end
    // of the log and the drain thread could not finish.
    close(out[1]);
    std::string log;
    std::regex listening("starting FTP server on 127\\.0\\.0\\.1:([0-9]+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd poll_fd{out[0], POLLIN, 0};
      // The short wait lets the loop look at the 20 s deadline even when the server stays silent.
      if (poll(&poll_fd, 1, 200) <= 0) continue;
      char buffer[512];
      ssize_t got = read(out[0], buffer, sizeof buffer);
      // The output has ended, so the server has exited and no port will come.
      if (got <= 0) break;
      // The log is collected and searched as a whole because one read may end in the middle of the
      // line.
      log.append(buffer, static_cast<size_t>(got));
      std::smatch match;
      if (std::regex_search(log, match, listening)) port_ = std::stoi(match[1]);
    }
    // Keep reading its log so the server never blocks on a full pipe.
    log_fd_ = out[0];
    // The thread gets its own copy of the descriptor number and does not touch the object.
    drain_ = std::thread([fd = log_fd_] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  // The order matters. Stopping the server closes the write end, which ends the thread's read
  // loop, so the join returns. Only then is the descriptor closed, since the thread could
  // otherwise read from a number already reused.
  ~FtpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (log_fd_ >= 0) close(log_fd_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  // Stays 0 until the server has reported that it is listening.
  int port_ = 0;
  int log_fd_ = -1;
  std::thread drain_;
};
#endif

// The server admits only this login, so the transfers also show that account and password apply.
TEST(FtpTransferTest, FetchAndResumeOverFtpWithALogin) {
  testing::ClearProxyEnvironment();
  TempDir site;
  std::string big(250000, '\0');
  // i * 7 alone would repeat every 256 bytes. Adding i / 300 shifts the pattern as it goes, so
  // bytes 0 and 256 are both 0 but byte 512 is 1, and a piece written at the wrong offset shows
  // up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
  site.Write("update/filever.txt", "brimvalelauncher.exe 1.0.0.9\n");
  site.Write("update/big.bin", big);
  FtpServer server(site.path().string(), "brimvale", "s3cret");
  ASSERT_GT(server.port(), 0);

  ConnectionSettings remote = Remote(kProtocolFtp, "127.0.0.1", "", static_cast<uint16_t>(server.port()), 3);
  remote.account = "brimvale";
  remote.password = "s3cret";
  CurlEasy handle;
  ApplyDefaults(handle);
  int timeout = 0;
  std::string base = BuildRemoteBaseUrl(handle, remote, 0, &timeout);
  EXPECT_EQ(base, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/");
  // The setting of 3 is raised to the minimum of 5.
  EXPECT_EQ(timeout, 5);

  std::string buffer;
  EXPECT_EQ(FetchToBuffer(handle, base + "update/filever.txt", &buffer, timeout, nullptr), CURLE_OK);
  EXPECT_EQ(buffer, "brimvalelauncher.exe 1.0.0.9\n");

  int64_t size = 0;
  // The size has to be found although the ftp URL carries a query token.
  EXPECT_EQ(QueryRemoteSize(handle, MakeUniqueUrl(base + "update/big.bin"), &size), 0);
  EXPECT_EQ(size, 250000);

  TempDir local;
  local.Write("updater", big.substr(0, 100000));  // resumed from here
  EXPECT_TRUE(DownloadToFile(handle, base + "update/big.bin", local.file("updater"), nullptr));
  // Only the last 150000 bytes are missing from the local file. Appending the whole file to the
  // first part would give 350000 bytes and fail here.
  EXPECT_EQ(local.Read("updater"), big);
}

}  // namespace
}  // namespace brimvale
