// brimvale-patchd --repo DIR --port P [--address A] [--load-level N] [--log FILE]
//                 [--idle-timeout S] [--max-connections N]
// Serves a folder made by brimvale-publish. SIGHUP opens DIR again (publish a new folder,
// point DIR at it, send SIGHUP); SIGTERM or SIGINT stops.
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/common/command_line.h"
#include "tools/patchd/patch_server.h"

namespace {

constexpr const char* kExitStatus =
    "SIGHUP opens DIR again (publish a new folder, point DIR at it, send SIGHUP); SIGTERM or\n"
    "SIGINT stops the server.\n"
    "Exit status: 0 stopped by a signal, 1 the folder could not be served, 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  brimvale::tools::PatchServerOptions options;
  brimvale::tools::CommandLine cl("brimvale-patchd", "--repo DIR --port P [options]",
                                  "Serves a folder made by brimvale-publish over the patch protocol.");
  cl.Text("repo", "DIR", &options.repo_dir, "the published folder (usually a link to the current one)").Required();
  cl.Number("port", "P", &options.port, 0, 65535, "TCP port; 0 picks a free one").Required();
  cl.Text("address", "A", &options.address, "address to listen on (default 127.0.0.1)");
  cl.Number("load-level", "N", &options.load_level, 0, UINT32_MAX, "fixed answer to the load query");
  cl.Text("log", "FILE", &options.log_path, "log every request and connection to FILE");
  cl.Number("idle-timeout", "S", &options.idle_timeout_seconds, 1, 86400, "close idle connections after S seconds (default 120)");
  cl.Number("max-connections", "N", &options.max_connections, 1, 65536, "connections served at once (default 256)");
  cl.Epilog(kExitStatus);
  if (int status; !cl.Parse(argc, argv, &status)) return status;

  // Signals are taken by sigwait below; every thread started after this inherits the mask.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  brimvale::tools::PatchServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "brimvale-patchd: %s\n", error.c_str());
    return 1;
  }
  std::printf("brimvale-patchd: serving %s version 0x%08x on %s port %u\n", options.repo_dir.c_str(),
              server.version(), options.address.c_str(), server.port());
  std::fflush(stdout);

  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number == SIGHUP) {
      if (server.Reload(&error)) {
        std::fprintf(stderr, "brimvale-patchd: reloaded %s, version 0x%08x\n",
                     options.repo_dir.c_str(), server.version());
      } else {
        std::fprintf(stderr, "brimvale-patchd: reload failed, still serving version 0x%08x: %s\n",
                     server.version(), error.c_str());
      }
      continue;
    }
    break;
  }
  server.Stop();
  return 0;
}
