// brimvale-patchd --repo DIR --port P [--address A] [--load-level N] [--log FILE]
//                 [--idle-timeout S] [--max-connections N] [--max-per-address N]
//                 [--greet-timeout S] [--max-reply BYTES] [--drain-seconds S]
// Serves a folder made by brimvale-publish. SIGHUP opens DIR and the log again (publish a new
// folder, point DIR at it, send SIGHUP); SIGTERM or SIGINT stops accepting, lets the replies
// under way finish for up to S seconds and exits; a second one exits at once.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/common/command_line.h"
#include "tools/patchd/patch_server.h"

namespace {

constexpr const char* kExitStatus =
    "SIGHUP opens DIR and the log again (publish a new folder, point DIR at it, send SIGHUP).\n"
    "SIGTERM or SIGINT stops accepting, lets the replies under way finish for up to the drain\n"
    "seconds and stops the server; a second SIGTERM or SIGINT stops it at once.\n"
    "Exit status: 0 stopped by a signal, 1 the folder could not be served, 2 bad arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  brimvale::tools::PatchServerOptions options;
  unsigned drain_seconds = 30;
  brimvale::tools::CommandLine cl("brimvale-patchd", "--repo DIR --port P [options]",
                                  "Serves a folder made by brimvale-publish over the patch protocol.");
  cl.Text("repo", "DIR", &options.repo_dir, "the published folder (usually a link to the current one)")
      .Required();
  cl.Number("port", "P", &options.port, 0, 65535, "TCP port; 0 picks a free one").Required();
  cl.Text("address", "A", &options.address,
          "numeric address to listen on (default 127.0.0.1; :: for every address of both families)");
  cl.Number("load-level", "N", &options.load_level, 0, UINT32_MAX, "fixed answer to the load query");
  cl.Text("log", "FILE", &options.log_path, "log every request and connection to FILE");
  cl.Number("idle-timeout", "S", &options.idle_timeout_seconds, 1, 86400,
            "close idle connections after S seconds (default 120)");
  cl.Number("max-connections", "N", &options.max_connections, 1, 65536,
            "connections served at once (default 256)");
  cl.Number("max-per-address", "N", &options.max_per_address, 1, 65536,
            "connections served at once for one peer address (default 16)");
  cl.Number("greet-timeout", "S", &options.greet_timeout_seconds, 1, 86400,
            "close a connection without a hello after S seconds (default 10)");
  cl.Number("max-reply", "BYTES", &options.max_reply, 1, UINT64_MAX,
            "refuse a range list whose reply is longer (default 64 MiB)");
  cl.Number("drain-seconds", "S", &drain_seconds, 0, 86400,
            "on SIGTERM, give the replies under way S seconds (default 30)");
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

  using brimvale::tools::quote_log_text;
  auto hang_up = [&] {
    if (!server.ReopenLog(&error)) {
      server.LogEvent("log reopen failed, still writing the old file: error=" + quote_log_text(error));
    }
    char line[64];
    if (server.Reload(&error)) {
      std::snprintf(line, sizeof line, "reloaded, version 0x%08x", server.version());
      server.LogEvent(line + std::string(" repo=") + quote_log_text(options.repo_dir));
    } else {
      std::snprintf(line, sizeof line, "reload failed, still serving version 0x%08x", server.version());
      server.LogEvent(line + std::string(" error=") + quote_log_text(error));
    }
  };
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number == SIGHUP) {
      hang_up();
      continue;
    }
    break;
  }

  // Draining: the port is closed; replies under way get drain_seconds; a second stop ends them.
  server.LogEvent("stopping: " + std::to_string(server.active_connections()) + " connections get up to " +
                  std::to_string(drain_seconds) + " s to finish");
  server.Drain();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(drain_seconds);
  bool at_once = false;
  while (server.active_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    timespec tick{0, 100 * 1000 * 1000};
    int signal_number = sigtimedwait(&signals, nullptr, &tick);
    if (signal_number == SIGHUP) hang_up();
    if (signal_number == SIGTERM || signal_number == SIGINT) {
      at_once = true;
      break;
    }
  }
  const unsigned left = server.active_connections();
  server.Stop();
  server.LogEvent(std::string("stopped") + (at_once ? " at once on a second signal" : "") + ", " +
                  std::to_string(left) + " connections cut");
  return 0;
}
