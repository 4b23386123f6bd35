// The development web host's request parsing: the fuzzer's bytes go as they are to a host on
// loopback serving a scratch folder, whose sibling holds a secret that no answer may carry
// (a link inside the folder points at it). The control endpoints are for the tests that drive
// the host and are left out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/input_file.h"
#include "tools/devhost/devhost.h"

namespace {

constexpr std::string_view kSecret = "BRIMVALE-FUZZ-SECRET-7f3a";

brimvale::devhost::DevHost& Host() {
  static brimvale::devhost::DevHost* host = [] {
    namespace fs = std::filesystem;
    const fs::path scratch = brimvale::fuzz::ScratchDir();
    fs::create_directories(scratch / "www/update");
    fs::create_directories(scratch / "secret");
    std::ofstream(scratch / "secret/key.txt") << kSecret;
    std::ofstream(scratch / "www/update/filever.txt") << "BrimvaleLauncher.exe 1.2.3.4\n";
    std::ofstream(scratch / "www/index.html") << "<html></html>\n";
    std::ofstream(scratch / "www/big.bin") << std::string(70000, 'b');
    fs::create_directory_symlink(scratch / "secret", scratch / "www/out");
    auto* h = new brimvale::devhost::DevHost((scratch / "www").string());
    if (h->Start() <= 0) std::abort();
    return h;
  }();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view request(reinterpret_cast<const char*>(data), size);
  if (request.find("_devhost") != std::string_view::npos) return 0;
  brimvale::devhost::DevHost& host = Host();
  // Each run from another loopback address: thousands of runs a second would otherwise use up
  // the local ports in waiting closes. A connect that still finds none free is made again.
  static uint32_t run = 0;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == 100) {
      std::fprintf(stderr, "connect to the dev host: %s\n", std::strerror(errno));
      std::abort();
    }
    if (attempt > 0) ::usleep(10000);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ++run;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (run & 0xffffu));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(host.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    if (reply.size() > (4u << 20)) break;
  }
  ::close(fd);
  if (reply.find(kSecret) != std::string::npos) __builtin_trap();
  host.ClearRequests();
  return 0;
}
