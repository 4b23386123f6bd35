// Key pairs and signatures made by Debian's minisign tool, an implementation independent of
// ours, in a test's temporary directory.
#pragma once

#ifdef _WIN32
#include "support/linux_process.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <fstream>
#include <string>
#include <vector>

namespace brimvale::testing {

#ifdef _WIN32
// Under wine the tool is the host's: it gets host paths.
inline std::string ToolPath(const std::string& path) { return HostPath(path); }
inline bool RunQuietly(const std::vector<std::string>& args) { return RunLinux(args) == 0; }
#else
inline std::string ToolPath(const std::string& path) { return path; }

// Runs a program with stdin and stdout on /dev/null; true when it exits with 0.
inline bool RunQuietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An unencrypted minisign key pair at prefix + ".pub" / ".key".
class MinisignKey {
 public:
  explicit MinisignKey(std::string prefix) : prefix_(std::move(prefix)) {
    ok_ = RunQuietly(
        {"minisign", "-G", "-W", "-p", ToolPath(prefix_ + ".pub"), "-s", ToolPath(prefix_ + ".key")});
  }
  bool ok() const { return ok_; }

  // The public key's base64 line (the form the setting holds).
  std::string PublicLine() const {
    std::string text = ReadText(prefix_ + ".pub");
    size_t newline = text.find('\n');
    std::string line = text.substr(newline + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Signs file into signature_path; prehashed ("ED", the tool's default) or pure ("Ed").
  bool Sign(const std::string& file, const std::string& signature_path, bool prehashed = true,
            const std::string& trusted_comment = "release") const {
    std::vector<std::string> args = {"minisign", "-S",           "-s", ToolPath(prefix_ + ".key"),
                                     "-m",       ToolPath(file), "-x", ToolPath(signature_path),
                                     "-t",       trusted_comment};
    if (!prehashed) args.push_back("-l");
    return RunQuietly(args);
  }

 private:
  std::string prefix_;
  bool ok_ = false;
};

}  // namespace brimvale::testing
