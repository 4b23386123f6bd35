// Runs the real brimvale-patchd binary for a test: on a free port, stopped with SIGTERM.
// Shared by the engine, the tools tests and the benchmark.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/build_paths.h"

extern char** environ;

namespace brimvale::testing {

class Server {
 public:
  // quiet: its standard error (a line per connection) goes to /dev/null.
  explicit Server(const std::vector<std::string>& extra, bool quiet = false) {
    std::string binary = BuildDir() + "/tools/patchd/brimvale-patchd";
    std::vector<std::string> args = {binary, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec, so that children started meanwhile by other threads do not hold it.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // "brimvale-patchd: serving DIR version 0x... on ADDRESS port P"
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    size_t at = line.rfind(" port ");
    if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(line.substr(at + 6)));
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Waits for the process to end by itself; returns its exit status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace brimvale::testing
