// brimvale-devhost --root DIR [--host ADDR] [--port N] [--fault PATH=SPEC]...
// Serves DIR on loopback until SIGINT or SIGTERM. Prints the bound port on its own line first,
// so a caller that asked for port 0 can read it.
#include <signal.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/devhost/devhost.h"

namespace {

bool IsLoopback(const std::string& host) {
  return host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 0;
  // Collected while parsing, because the server can be built only once the root is known.
  std::vector<std::pair<std::string, brimvale::devhost::Fault>> faults;
  brimvale::tools::CommandLine cl(
      "brimvale-devhost", "--root DIR [options]",
      "Serves DIR over HTTP on loopback for development and tests; prints the port first.");
  cl.Text("root", "DIR", &root, "the folder to serve").Required();
  cl.Custom("host", "ADDR", "a loopback address to listen on (default 127.0.0.1)",
            [&host](const std::string& value, std::string* error) {
              *error = "only loopback addresses are accepted";
              host = value;
              return IsLoopback(value);
            });
  cl.Number("port", "N", &port, 0, 65535, "TCP port; 0 (the default) picks a free one");
  cl.Custom("fault", "PATH=SPEC", "make requests for PATH (* for all) misbehave; repeatable",
            [&faults](const std::string& value, std::string* error) {
              // The first '=' ends the path, so "*=status=503,once" gives the path "*" and the
              // spec "status=503,once".
              const size_t eq = value.find('=');
              brimvale::devhost::Fault fault;
              *error = "expected PATH=SPEC";
              if (eq == std::string::npos || eq == 0 ||
                  !brimvale::devhost::ParseFault(value.substr(eq + 1), &fault))
                return false;
              faults.emplace_back(value.substr(0, eq), fault);
              return true;
            });
  cl.Epilog(
      "SPEC: comma-separated drop-after=N, drop-at=N, once, no-length, delay-ms=N, status=N, redirect=URL\n"
      "SIGINT or SIGTERM stops the host. Exit status: 0 stopped, 1 cannot serve, 2 bad arguments.\n");
  if (int status; !cl.Parse(argc, argv, &status)) return status;

  // Block the signals before any thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit the mask of the thread that creates them. A signal that arrives before sigwait
  // stays pending and is picked up there.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A client that hangs up in the middle of a body would otherwise end the process with SIGPIPE;
  // now the write just fails.
  signal(SIGPIPE, SIG_IGN);

  brimvale::devhost::DevHost server(root);
  // Set before Start, so even the first request meets them. For a path given twice, the later
  // fault replaces the earlier one.
  for (const auto& [path, fault] : faults) server.SetFault(path, fault);
  int bound = server.Start(host, port);
  // Start returns -1 for an unusable folder as well as for a failed bind, so the message names
  // both.
  if (bound < 0) {
    std::fprintf(stderr, "brimvale-devhost: cannot serve %s on %s:%d\n", root.c_str(), host.c_str(), port);
    return 1;
  }
  std::printf("%d\n", bound);
  // Standard output is fully buffered when it is a pipe. Without the flush a waiting caller would
  // not see the port while sigwait blocks.
  std::fflush(stdout);
  int received = 0;
  // The main thread only waits here; requests are served on the threads of the server.
  sigwait(&stop, &received);
  server.Stop();
  return 0;
}
