// Helpers of the session tests: the real publisher and patch server as child processes, a
// sample game tree, and a check that an installed repository holds exactly the published
// source (data file unscrambled, real files, block files).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patch/format.h"
#include "patch/hosts.h"
#include "patch/repository.h"
#include "support/build_paths.h"
#include "support/patchd_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace brimvale::testing {

inline std::string PublishBinary() { return BuildDir() + "/tools/publish/brimvale-publish"; }
inline std::string PatchBinary() { return BuildDir() + "/tools/patch/brimvale-patch"; }

// Starts a program; its standard output goes to out_fd and its standard error to err_fd
// (each /dev/null when -1). Returns the pid.
inline pid_t Spawn(const std::vector<std::string>& args, int out_fd = -1, int err_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ); failed != 0) {
    pid = -1;
    errno = failed;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end; its exit status, or -1.
inline int Run(const std::vector<std::string>& args) {
  pid_t pid = Spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// brimvale-publish build or update with small block settings: files above 200,000 bytes go
// block by block in blocks of 65,536 bytes.
inline bool PublishBuild(const std::string& source, const std::string& out, const std::string& version) {
  return Run({PublishBinary(), "build", source, out, "--release", version, "--block-threshold", "200000",
              "--block-size", "65536", "--level", "1", "--jobs", "4"}) == 0;
}
inline bool PublishUpdate(const std::string& previous, const std::string& source, const std::string& out,
                          const std::string& version) {
  return Run({PublishBinary(), "update", previous, source, out, "--release", version, "--level", "1",
              "--jobs", "4"}) == 0;
}

// brimvale-patchd serving DIR (usually a link to a published folder); SIGHUP reloads.
class Patchd {
 public:
  explicit Patchd(const std::string& repo, const std::string& log = "")
      : process_(log.empty() ? std::vector<std::string>{"--repo", repo}
                             : std::vector<std::string>{"--repo", repo, "--log", log}) {}
  Patchd(const Patchd&) = delete;
  Patchd& operator=(const Patchd&) = delete;

  uint16_t port() const { return process_.port(); }
  // Reloads and waits until a new connection greets with the expected version.
  bool Reload(uint32_t version);

 private:
  Server process_;
};

// Asks the server for its version over a fresh connection; 0 when it does not answer.
inline uint32_t ServerVersion(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint32_t version = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    uint8_t hello[12] = {1};
    if (::send(s, hello, sizeof hello, MSG_NOSIGNAL) == 12 && ::recv(s, &version, 4, MSG_WAITALL) != 4)
      version = 0;
  }
  ::close(s);
  return version;
}

inline bool Patchd::Reload(uint32_t version) {
  if (process_.pid() <= 0) return false;
  ::kill(process_.pid(), SIGHUP);
  for (int i = 0; i < 200; ++i) {
    if (ServerVersion(port()) == version) return true;
    ::usleep(10000);
  }
  return false;
}

// Points the link at a published folder (atomically, as an operator would).
inline void PointLink(const std::string& link, const std::string& target) {
  std::string tmp = link + ".new";
  std::filesystem::remove(tmp);
  std::filesystem::create_symlink(target, tmp);
  std::filesystem::rename(tmp, link);
}

inline std::string Content(size_t size, int seed) {
  std::string s(size, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i % 4 == 0) ? static_cast<char>(x >> 24) : "brimvale zone mesh "[(i + seed) % 19];
  }
  return s;
}

inline std::string ReadAll(const std::string& path, bool* exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists) *exists = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Source trees: relative path ("/"-separated) -> content.
using Tree = std::map<std::string, std::string>;

inline void WriteTree(const std::string& root, const Tree& tree) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (const auto& [path, content] : tree) WriteAll(root + "/" + path, content);
}

// Source trees published once into a temporary folder as pub1, pub2, ...: a build of the first
// (at version 0x06020005), then an update for each next one (one version up).
class PublishedVersions {
 public:
  explicit PublishedVersions(const std::vector<Tree>& trees);
  bool ok() const { return ok_; }
  std::string pub(int n) const { return dir_.file("pub" + std::to_string(n)); }
  static uint32_t version(int n) { return 0x06020004u + static_cast<uint32_t>(n); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// The session's host table: one patch server on loopback.
inline void UseOneHost(uint16_t port) {
  patch::HostTable hosts;
  hosts.count = 1;
  hosts.entries[0] = {"127.0.0.1", port, 0, 1};
  patch::set_host_table(hosts);
}

inline PublishedVersions::PublishedVersions(const std::vector<Tree>& trees) {
  ok_ = !trees.empty();
  for (size_t i = 0; ok_ && i < trees.size(); ++i) {
    const std::string source = dir_.file("src" + std::to_string(i + 1));
    WriteTree(source, trees[i]);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", version(static_cast<int>(i + 1)));
    ok_ = i == 0 ? PublishBuild(source, pub(1), hex)
                 : PublishUpdate(pub(static_cast<int>(i)), source, pub(static_cast<int>(i + 1)), hex);
  }
}

// The real patch server over a link to one of the published folders. Serve(n) points the link
// at pubN (reloading a running server) and makes the server the session's one host.
class ServedVersions {
 public:
  explicit ServedVersions(const PublishedVersions* published) : published_(published) {}
  bool Serve(int n) {
    PointLink(link_, published_->pub(n));
    if (!server_)
      server_ = std::make_unique<Patchd>(link_);
    else if (!server_->Reload(PublishedVersions::version(n)))
      return false;
    UseOneHost(server_->port());
    return server_->port() != 0;
  }
  uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  const PublishedVersions* published_;
  TempDir work_;
  std::string link_ = work_.file("repo");
  std::unique_ptr<Patchd> server_;
};

// Compares the installed repository in game_dir with the tree. Empty when they agree, else
// the first differences.
inline std::string VerifyInstall(const std::string& game_dir, const Tree& tree) {
  namespace p = brimvale::patch;
  using namespace p::item_node;
  ScopedChdir in(game_dir);
  p::PatchClient client;
  if (int rc = p::client_open_with_map(&client); rc != 0) return "client_open_with_map " + std::to_string(rc);
  const bool scrambled = client.header.version > p::kLastPlainVersion;
  std::string mapdata = ReadAll("main.mapdata");
  std::string problems;
  Tree seen;
  p::WalkContext walk;
  walk.client = &client;
  walk.recursive = true;
  walk.callback = [&](p::PatchClient* c, const char* name, uint32_t offset) {
    const uint8_t* node = p::node_at(c, offset);
    std::string path = name;
    for (char& ch : path) ch = ch == '\\' ? '/' : ch;
    const bool real = node[kKind] == 37 || (node[kState] & p::MY_FLAG_EXTRACT);
    if (node[kFlags] & p::MY_FLAG_DELETED) {
      if (real && !tree.count(path) && std::filesystem::is_regular_file(path))
        problems += "deleted item still on disk: " + path + "\n";
      return 0;
    }
    const uint8_t state = node[kState] & p::MY_STATE_MASK;
    const uint32_t size = p::Load32(node + kSize);
    std::string got;
    if (state == p::MY_STATE_MAPDATA) {
      uint32_t at = p::Load32(node + kLocation);
      if (uint64_t{at} + size > mapdata.size()) {
        problems += "outside the data file: " + path + "\n";
        return 0;
      }
      got = mapdata.substr(at, size);
      if (scrambled) p::unscramble_bytes(reinterpret_cast<uint8_t*>(got.data()), got.size());
    } else if (state == p::MY_STATE_DONE || state == p::MY_STATE_BLOCKS) {
      if (size != 0) got = ReadAll(path);
      if (state == p::MY_STATE_BLOCKS) {
        uint32_t count = 0;
        uint32_t first = p::Load32(node + kLocation);
        if (!p::block_run(c, first, &count)) problems += "no block run: " + path + "\n";
        for (uint32_t i = 0; i < count; ++i)
          if ((p::block_at(c, first + i)[0] & p::MY_STATE_MASK) != p::MY_STATE_DONE)
            problems += "block still pending: " + path + "\n";
      }
    } else {
      problems += "still pending (state " + std::to_string(state) + "): " + path + "\n";
      return 0;
    }
    seen[path] = got;
    return 0;
  };
  if (p::walk_tree(&walk, nullptr) != 0) problems += "walk failed\n";
  for (const auto& [path, content] : tree) {
    auto it = seen.find(path);
    if (it == seen.end())
      problems += "missing: " + path + "\n";
    else if (it->second != content)
      problems += "wrong bytes: " + path + " (" + std::to_string(it->second.size()) + " of " +
                  std::to_string(content.size()) + ")\n";
  }
  for (const auto& [path, content] : seen)
    if (!tree.count(path)) problems += "not in the source: " + path + "\n";
  p::client_close(&client);
  return problems.size() > 2000 ? problems.substr(0, 2000) : problems;
}

}  // namespace brimvale::testing
