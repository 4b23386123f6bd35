// The whole launcher against real services on loopback: a sample game published by our
// publisher and served by our patch server, the update host's files and the web pages on the
// development web host, the launcher copied into a directory of its own with its configuration,
// a stub game that records how it was started, a private display and session bus.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tools/devhost/devhost.h"
#include "tools/patchd/patch_server.h"
#include "tools/publish/publisher.h"
#include "ui/own_display.h"

extern char** environ;

namespace brimvale::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

// A child process with its output in a file.
class Process {
 public:
  Process() = default;
  ~Process() { Kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& output, const std::string& directory = {}) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (std::string& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = 0;
    return rc == 0;
  }

  // The exit status (the signal number + 128 when killed); -1 when still running after limit.
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ == 0) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool running() { return pid_ != 0 && Wait(0ms) == -1; }
  void Kill() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
};

// Runs a program to its end and returns its standard output.
inline std::string Capture(const std::vector<std::string>& argv, int* status = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ::close(fds[0]);
  return out;
}

// A session bus of the test's own.
class SessionBus {
 public:
  SessionBus() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--print-address=" + fd};
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
      pid_ = 0;
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  ~SessionBus() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

struct GameServerEntry {
  std::string alias = "S1";
  std::string ip = "127.0.0.9";
  std::string port = "7000";
  std::string name = "First";
  std::string ver = "1";
};

// The game's settings file as published: a mode the test display offers, and more that the
// launcher must keep, in the game's own formatting (tabs, line ends, quotes, spacing).
inline const char* kGameSettings =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n\t<!-- kept -->\r\n"
    "\t<system width='1280'  height='1024' fullscreen='False' gamma=\"1.2\"/>\r\n"
    "\t<sound volume = \"80\" />\r\n</config>\r\n";

inline std::string LibraryContent(int i) {
  std::string text;
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(i);
  for (int n = 0; n < 3000; ++n) {
    x = x * 16777619u + 12345u;
    text += static_cast<char>(x >> 24);
  }
  return text;
}

// Everything one launcher run needs.
class Site {
 public:
  Site() : web_(root_.file("web")) {
    fs::create_directories(root_.file("web"));
    fs::create_directories(root_.file("home"));
    fs::create_directories(root_.file("run"));
    ::chmod(root_.file("run").c_str(), 0700);
    fs::create_directories(launcher_dir());
  }
  ~Site() {
    launcher_.Kill();
    web_.Stop();
    if (patch_) patch_->Stop();
  }

  std::string launcher_dir() const { return root_.file("launcher") + "/"; }
  std::string game_dir() const { return launcher_dir() + "game/"; }
  std::string launcher_path() const { return launcher_dir() + "BrimvaleLauncher"; }
  std::string stub_record() const { return root_.file("game-record.txt"); }
  std::string file(const std::string& name) const { return root_.file(name); }
  devhost::DevHost& web() { return web_; }
  int web_port() const { return web_.port(); }
  std::string platform_host() const { return "127.0.0.1:" + std::to_string(web_.port()); }

  // The sample game: the stub as Brimvale.exe (unless without_game), data files and the
  // game's settings file; published and served.
  bool PublishAndServe(bool without_game = false, int data_files = 4, int libraries = 0) {
    std::string source = root_.file("source");
    if (!without_game) {
      fs::create_directories(source);
      fs::copy_file(BRIMVALE_STUB_GAME, source + "/Brimvale.exe", fs::copy_options::overwrite_existing);
    }
    for (int i = 0; i < data_files; ++i) {
      WriteFile(source + "/data/file" + std::to_string(i) + ".dat",
                std::string(1000 + i, static_cast<char>('a' + i % 26)));
    }
    // Installed as real files, one by one: enough of them make the installation last a while.
    for (int i = 0; i < libraries; ++i) {
      WriteFile(source + "/lib/part" + std::to_string(i) + ".dll", LibraryContent(i));
    }
    WriteFile(source + "/GameClient.config", kGameSettings);
    if (block_file_size_ != 0) {
      // Incompressible, so that it takes a while to decode.
      std::string data(block_file_size_, '\0');
      uint64_t x = 88172645463325252ull;
      for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
      WriteFile(source + "/data/world.pak", data);
    }
    tools::PublishOptions options;
    if (block_file_size_ != 0) {
      options.block_threshold = 1 << 20;
      options.block_size = static_cast<uint32_t>(block_file_size_);  // one block
    }
    options.version = 0x00010001;
    options.level = 1;
    options.jobs = 2;
    tools::PublishSummary summary;
    std::string error;
    if (!tools::publish_build(source, root_.file("repo"), options, &summary, &error)) {
      std::fprintf(stderr, "publish failed: %s\n", error.c_str());
      return false;
    }
    tools::PatchServerOptions server;
    server.repo_dir = root_.file("repo");
    server.connection_log = nullptr;
    patch_ = std::make_unique<tools::PatchServer>(server);
    if (!patch_->Start(&error)) {
      std::fprintf(stderr, "patch server: %s\n", error.c_str());
      return false;
    }
    return true;
  }
  // The next version (after PublishAndServe): the source's file at name gets content, and the
  // same server serves the new version in place of the old.
  bool PublishUpdate(const std::string& name, const std::string& content) {
    WriteFile(root_.file("source/" + name), content);
    tools::PublishOptions options;
    options.version = 0x00010002;
    options.level = 1;
    options.jobs = 2;
    tools::PublishSummary summary;
    std::string error;
    if (!patch_ || !tools::publish_update(root_.file("repo"), root_.file("source"), root_.file("repo-next"),
                                          options, &summary, &error)) {
      std::fprintf(stderr, "publish update failed: %s\n", error.c_str());
      return false;
    }
    fs::rename(root_.file("repo"), root_.file("repo-before"));
    fs::rename(root_.file("repo-next"), root_.file("repo"));
    if (!patch_->Reload(&error)) {
      std::fprintf(stderr, "patch server reload: %s\n", error.c_str());
      return false;
    }
    return true;
  }
  int patch_port() const { return patch_ ? patch_->port() : 0; }
  tools::PatchServer* patch_server() { return patch_.get(); }

  // The update host's files and the pages. The login page goes to the hand-over URL by itself.
  bool ServeWeb(
      const std::vector<GameServerEntry>& servers = {GameServerEntry{}},
      const std::string& login_query = "qid=4242&server_id=S1&sign=0123abcd&time=1700000000&isAdult=1",
      const std::vector<std::string>& patch_ports = {}) {
    if (web_.Start() <= 0) return false;
    WriteFile(root_.file("web/update/filever.txt"), "brimvalelauncher.exe 1.0.0.1\n");
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<serverlist>\n";
    std::vector<std::string> ports = patch_ports;
    if (ports.empty()) ports.push_back(std::to_string(patch_port()));
    for (const std::string& port : ports) list += "  <server ip=\"127.0.0.1\" port=\"" + port + "\"/>\n";
    for (const GameServerEntry& s : servers) {
      list += "  <server zone=\"Zone\" ip=\"" + s.ip + "\" port=\"" + s.port + "\" name=\"" + s.name +
              "\" ver=\"" + s.ver + "\" alias=\"" + s.alias + "\" state=\"1\" type=\"0\"/>\n";
    }
    list += "</serverlist>\n";
    WriteFile(root_.file("web/update/serverlist.xml"), list);
    WriteFile(root_.file("web/Zem/gamenotice/index.html"),
              "<html><body style='background:#fff8e0'><h3>Notice</h3><p>Patching...</p></body></html>\n");
    handover_url_ = "http://127.0.0.1:" + std::to_string(web_.port()) + "/handover.html?" + login_query;
    WriteFile(root_.file("web/gamelogin_s.html"),
              "<html><body><h3>Log in</h3><button id='login' onclick=\"location.href='" + handover_url_ +
                  "'\">log in</button>"
                  "<script>setTimeout(function(){document.getElementById('login').click();}, " +
                  std::to_string(login_delay_ms_) + ");</script>" + login_extra_ + "</body></html>\n");
    WriteFile(root_.file("web/handover.html"), "<html><body>Starting the game...</body></html>\n");
    return true;
  }
  void set_login_delay_ms(int ms) { login_delay_ms_ = ms; }
  // A block file of this size published as one block (before PublishAndServe).
  void set_block_file(size_t size) { block_file_size_ = size; }
  // More of the login page (a script, say).
  void set_login_extra(std::string html) { login_extra_ = std::move(html); }
  const std::string& handover_url() const { return handover_url_; }

  // The launcher beside its configuration.
  bool InstallLauncher(const std::string& update_key = {}, const std::string& extra_services = {}) {
    std::error_code ec;
    fs::copy_file(BRIMVALE_LAUNCHER, launcher_path(), fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    ::chmod(launcher_path().c_str(), 0755);
    std::string port = std::to_string(web_.port());
    std::string remote_port = remote_port_ != 0 ? std::to_string(remote_port_) : port;
    std::string config =
        "<?xml version=\"1.0\"?>\n<config>\n  <remote>\n    <host>127.0.0.1</host>\n"
        "    <host2>" +
        remote_host2_ + "</host2>\n    <port>" + remote_port +
        "</port>\n"
        "    <protocol>http</protocol>\n    <timeout>5</timeout>\n  </remote>\n"
        "  <game>\n    <directory>game</directory>\n  </game>\n  <services>\n"
        "    <notice_host>127.0.0.1:" +
        port +
        "</notice_host>\n"
        "    <platform_host>127.0.0.1:" +
        port +
        "</platform_host>\n"
        "    <platform_domain>127.0.0.1</platform_domain>\n"
        "    <handover_host>127.0.0.1</handover_host>\n";
    if (!update_key.empty()) config += "    <update_key>" + update_key + "</update_key>\n";
    config += extra_services + "  </services>\n</config>\n";
    WriteFile(launcher_dir() + "BrimvaleLauncher.config", config);
    return true;
  }

  // The update hosts somewhere else than the web host (before InstallLauncher).
  void set_remote(int port, std::string host2 = "127.0.0.1") {
    remote_port_ = port;
    remote_host2_ = std::move(host2);
  }

  bool StartLauncher(const std::map<std::string, std::string>& extra = {},
                     const std::vector<std::string>& args = {}) {
    return StartLauncherAs(&launcher_, root_.file("launcher.out"), extra, args);
  }
  // Another run of the same installation (a second launcher), with its output in its own file.
  bool StartLauncherAs(Process* process, const std::string& output,
                       const std::map<std::string, std::string>& extra = {},
                       const std::vector<std::string>& args = {}) {
    std::map<std::string, std::string> env = {
        {"HOME", root_.file("home")},
        {"XDG_DATA_HOME", root_.file("home/data")},
        {"XDG_CONFIG_HOME", root_.file("home/config")},
        {"XDG_CACHE_HOME", root_.file("home/cache")},
        {"XDG_RUNTIME_DIR", root_.file("run")},
        {"TMPDIR", root_.path().string()},
        {"BRIMVALE_STUB_RECORD", stub_record()},
        {"NO_AT_BRIDGE", "1"},
        {"BRIMVALE_PRINT_JOURNAL", "1"},
        {"GTK_A11Y", "none"},
        {"WEBKIT_A11Y", "0"},
        {"http_proxy", ""},
        {"all_proxy", ""},
    };
    if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv = {launcher_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return process->Start(argv, env, output, root_.path().string());
  }
  Process& launcher() { return launcher_; }
  std::string launcher_output() const { return ReadFile(root_.file("launcher.out")); }
  void set_bus(std::string address) { bus_address_ = std::move(address); }

  // The stub game's record as its lines ("arg=..." and so on); empty until it ran.
  std::vector<std::string> GameRecord() const {
    std::string text = ReadFile(stub_record());
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  bool GameStarted() const { return fs::exists(stub_record()); }

 private:
  testing::TempDir root_;
  devhost::DevHost web_;
  std::unique_ptr<tools::PatchServer> patch_;
  Process launcher_;
  std::string bus_address_;
  std::string handover_url_;
  int login_delay_ms_ = 300;
  int remote_port_ = 0;
  size_t block_file_size_ = 0;
  std::string remote_host2_ = "127.0.0.1";
  std::string login_extra_;
};

// The open question box (the one window titled "Brimvale"), or "" when none is shown.
inline std::string QuestionWindow() {
  std::string out = Capture({"xdotool", "search", "--onlyvisible", "--name", "^Brimvale$"});
  size_t end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end);
}

// Waits for the question and answers it with a key, as a person at the keyboard would.
inline bool AnswerQuestion(const std::string& key, std::chrono::milliseconds limit = 30s) {
  std::string window;
  if (!WaitFor([&] { return !(window = QuestionWindow()).empty(); }, limit)) return false;
  std::this_thread::sleep_for(300ms);  // mapped and focusable
  Capture({"xdotool", "windowfocus", "--sync", window});
  Capture({"xdotool", "key", "--clearmodifiers", key});
  return WaitFor([&] { return QuestionWindow() != window; }, 15s);
}

}  // namespace brimvale::e2e

namespace brimvale::e2e {

// The launcher's main window, or "" while none is shown.
inline std::string MainWindow() {
  std::string out = Capture({"xdotool", "search", "--onlyvisible", "--name", "Brimvale》"});
  size_t end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end);
}

// A click at a point of the main window's picture, as a person would make it.
inline bool ClickInMainWindow(int x, int y) {
  std::string window;
  if (!WaitFor([&] { return !(window = MainWindow()).empty(); }, 20s)) return false;
  Capture({"xdotool", "mousemove", "--sync", "--window", window, std::to_string(x), std::to_string(y)});
  std::this_thread::sleep_for(100ms);
  Capture({"xdotool", "click", "1"});
  return true;
}

// Points of the main window's picture: the content area starts at (151, 133).
inline constexpr int kCancelX = 151 + 409, kCancelY = 133 + 311;
inline constexpr int kSettingNoticeX = 151 + 409, kSettingNoticeY = 133 + 278;
inline constexpr int kSettingLoginX = 151 + 412, kSettingLoginY = 133 + 305;
inline constexpr int kCloseX = 618 + 17, kCloseY = 111 + 17;

// A patch server that answers the speed test's load query and nothing else: every session
// fails on it.
class LoadOnlyServer {
 public:
  LoadOnlyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char buffer[256];
        timeval wait{0, 300000};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        (void)::recv(client, buffer, sizeof buffer, 0);
        const uint32_t level = 0;
        (void)::send(client, &level, sizeof level, MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~LoadOnlyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace brimvale::e2e
