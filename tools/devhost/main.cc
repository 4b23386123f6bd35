// brimvale-devhost --root DIR [--host ADDR] [--port N] [--fault PATH=SPEC]...
// Serves DIR on loopback until SIGINT or SIGTERM. Prints the bound port on its own line first,
// so a caller that asked for port 0 can read it.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/devhost/devhost.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: brimvale-devhost --root DIR [--host ADDR] [--port N] [--fault PATH=SPEC]...\n"
               "  SPEC: drop-after=N,drop-at=N,once,no-length,delay-ms=N,status=N,redirect=URL\n"
               "  ADDR must be a loopback address (default 127.0.0.1)\n");
  return 2;
}

bool IsLoopback(const std::string& host) {
  return host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::pair<std::string, brimvale::devhost::Fault>> faults;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--root") {
      root = value;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || n > 65535) return Usage();
      port = static_cast<int>(n);
    } else if (arg == "--fault") {
      size_t eq = value.find('=');
      brimvale::devhost::Fault fault;
      if (eq == std::string::npos || eq == 0 || !brimvale::devhost::ParseFault(value.substr(eq + 1), &fault)) {
        return Usage();
      }
      faults.emplace_back(value.substr(0, eq), fault);
    } else {
      return Usage();
    }
  }
  if (root.empty() || !IsLoopback(host)) return Usage();

  // Block the signals before any thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  brimvale::devhost::DevHost server(root);
  for (const auto& [path, fault] : faults) server.SetFault(path, fault);
  int bound = server.Start(host, port);
  if (bound < 0) {
    std::fprintf(stderr, "brimvale-devhost: cannot serve %s on %s:%d\n", root.c_str(), host.c_str(), port);
    return 1;
  }
  std::printf("%d\n", bound);
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  server.Stop();
  return 0;
}
