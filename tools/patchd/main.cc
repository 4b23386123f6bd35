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

#include "tools/patchd/patch_server.h"

namespace {

constexpr const char* kUsage =
    "usage: brimvale-patchd --repo DIR --port P [--address A] [--load-level N] [--log FILE]\n"
    "                       [--idle-timeout SECONDS] [--max-connections N]\n";

bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
  if (!text || !*text || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno || *end || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  brimvale::tools::PatchServerOptions options;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long number = 0;
    bool ok = value != nullptr;
    if (arg == "--repo" && ok) {
      options.repo_dir = value;
    } else if (arg == "--address" && ok) {
      options.address = value;
    } else if (arg == "--log" && ok) {
      options.log_path = value;
    } else if (arg == "--port" && (ok = ParseNumber(value, 65535, &number))) {
      options.port = static_cast<uint16_t>(number);
      have_port = true;
    } else if (arg == "--load-level" && (ok = ParseNumber(value, UINT32_MAX, &number))) {
      options.load_level = static_cast<uint32_t>(number);
    } else if (arg == "--idle-timeout" && (ok = ParseNumber(value, 86400, &number)) && number > 0) {
      options.idle_timeout_seconds = static_cast<unsigned>(number);
    } else if (arg == "--max-connections" && (ok = ParseNumber(value, 65536, &number)) && number > 0) {
      options.max_connections = static_cast<unsigned>(number);
    } else {
      std::fprintf(stderr, "brimvale-patchd: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    ++i;
  }
  if (options.repo_dir.empty() || !have_port) {
    std::fputs(kUsage, stderr);
    return 2;
  }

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
