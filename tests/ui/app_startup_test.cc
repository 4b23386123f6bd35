// The launcher executable from start to end: single instance, start-up failures, crashes.
// Each launcher runs from its own copy of the executable in a temporary directory, with its own
// per-user directories; the X display and session bus come from scripts/with-display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crash.h"
#include "core/instance.h"
#include "platform/named_lock.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

// Last: its macros (None, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace brimvale {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPatience = 20s;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The line of the packaged desktop entry that starts with `key`, its end included.
std::string DesktopEntryLine(const std::string& key) {
  std::istringstream entry(ReadFile(testing::SourceDir() + "/packaging/brimvale-launcher.desktop"));
  for (std::string line; std::getline(entry, line);) {
    if (line.rfind(key, 0) == 0) return line + "\n";
  }
  return "";
}

pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent);
  return parent;
}

// Descriptors of a running process that a program it starts would inherit (not close-on-exec),
// from 3 up.
std::vector<std::string> InheritableDescriptors(pid_t pid) {
  std::vector<std::string> open;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const auto& entry : fs::directory_iterator(fds)) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd < 3) continue;
    std::string info = ReadFile(entry.path());
    size_t flags = info.find("flags:");
    if (flags == std::string::npos) continue;
    unsigned long value = std::stoul(info.substr(flags + 6), nullptr, 8);
    if ((value & O_CLOEXEC) == 0) {
      std::error_code ec;
      open.push_back(
          std::to_string(fd) + " " +
          fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string());
    }
  }
  return open;
}

bool IgnoresSigpipe(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigIgn:");
  return at != std::string::npos &&
         (std::stoull(status.substr(at + 7), nullptr, 16) & (1ULL << (SIGPIPE - 1)));
}

// The top-level windows of the test's display, seen from outside as a user's desktop sees them.
class Desktop {
 public:
  Desktop() : display_(XOpenDisplay(nullptr)) {
    // Windows of other processes come and go between two requests: such errors are expected.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }
  ~Desktop() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Top-level windows whose _NET_WM_PID matches.
  std::vector<Window> WindowsOf(const std::function<bool(pid_t)>& match) {
    std::vector<Window> found;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count))
      return found;
    Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data != nullptr && items == 1) {
        pid_t pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        if (match(pid)) found.push_back(children[i]);
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  std::vector<Window> WindowsOf(pid_t pid) {
    return WindowsOf([pid](pid_t p) { return p == pid; });
  }

  bool Viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }
  std::vector<Window> ViewableWindowsOf(pid_t pid) {
    std::vector<Window> shown;
    for (Window w : WindowsOf(pid)) {
      if (Viewable(w)) shown.push_back(w);
    }
    return shown;
  }

  std::string Title(Window window) {
    std::string title;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
      title.assign(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    return title;
  }

  std::string Class(Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint)) return "";
    std::string name = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
  }

  // What a window manager does when the user closes a window.
  void Close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }
  void Hide(Window window) {
    XUnmapWindow(display_, window);
    XFlush(display_);
  }

 private:
  Display* display_;
};

class Process {
 public:
  pid_t pid = 0;
  int status = -1;
  fs::path stderr_path;

  bool Running() {
    if (pid <= 0 || status != -1) return false;
    int s = 0;
    if (::waitpid(pid, &s, WNOHANG) == pid) {
      status = s;
      return false;
    }
    return true;
  }
  // The exit status; -1 when it did not end in time (it is killed then).
  int Wait(std::chrono::milliseconds timeout = kPatience) {
    if (!WaitUntil([this] { return !Running(); }, timeout)) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Stderr() const { return ReadFile(stderr_path); }
  ~Process() {
    if (pid > 0) ::kill(-pid, SIGKILL);  // the launcher and whatever it started
    if (Running()) ::waitpid(pid, nullptr, 0);
  }
};

// One installation: a copy of the launcher in a directory of its own.
class Installation {
 public:
  Installation(const fs::path& home, const std::string& name) : dir_(home / name) {
    fs::create_directories(dir_);
    const char* built = std::getenv("BRIMVALE_LAUNCHER");
    if (built != nullptr) fs::copy_file(built, exe(), fs::copy_options::overwrite_existing);
    // Every service on a loopback port that refuses: the workflow never looks up the built-in
    // hosts and holds no connection open.
    const char* host = "127.0.0.1:1";
    std::ofstream(dir_ / "BrimvaleLauncher.config")
        << "<c><remote><host>127.0.0.1</host><host2>127.0.0.1</host2><port>1</port></"
           "remote><services><notice_host>"
        << host << "</notice_host><platform_host>" << host << "</platform_host><patch_host>" << host
        << "</patch_host><handover_host>127.0.0.1</handover_host></services></c>";
  }
  fs::path dir() const { return dir_; }
  fs::path exe() const { return dir_ / "BrimvaleLauncher"; }
  InstanceNames names() const { return MakeInstanceNames(exe().string()); }

  // Starts the launcher with the current directory cwd (default: the installation's).
  std::unique_ptr<Process> Start(const std::map<std::string, std::string>& env = {}, fs::path cwd = {}) {
    if (cwd.empty()) cwd = dir_;
    auto process = std::make_unique<Process>();
    process->stderr_path = cwd / ("stderr-" + std::to_string(++starts_) + ".txt");
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('='));
      if (env.count(key) == 0 && key != kTestCrashVariable) entries.push_back(entry);
    }
    for (const auto& [key, value] : env) {
      if (value != "<unset>") entries.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = exe().string();
    char* argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Only the three standard descriptors, as from a desktop; and not the test's own output: a
    // launcher left behind must not hold it open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, process->stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // A group of its own, so that a crash box left open goes with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    int rc = posix_spawn(&process->pid, path.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return process;
  }

 private:
  fs::path dir_;
  int starts_ = 0;
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("BRIMVALE_LAUNCHER") == nullptr) GTEST_SKIP() << "BRIMVALE_LAUNCHER not set";
    ASSERT_TRUE(desktop_.ok()) << "no display; run under scripts/with-display";
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    // The test process sees the same lock directory as the launchers it starts.
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
  }
  void TearDown() override {
    if (game_ > 0) {
      ::kill(game_, SIGKILL);
      ::waitpid(game_, nullptr, 0);
    }
  }

  fs::path runtime() const { return home_.path() / "run"; }
  std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) const {
    more.emplace("XDG_RUNTIME_DIR", runtime().string());
    more.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    more.emplace("XDG_CONFIG_HOME", (home_.path() / "config").string());
    more.emplace("BRIMVALE_PRINT_JOURNAL", "1");
    more.emplace("NO_AT_BRIDGE", "1");
    return more;
  }
  std::vector<Window> WaitForShownWindow(pid_t pid) {
    std::vector<Window> shown;
    WaitUntil([&] { return !(shown = desktop_.ViewableWindowsOf(pid)).empty(); });
    return shown;
  }
  // Closes the launcher's window as a user would; returns its exit status.
  int CloseAndWait(Process* launcher) {
    for (Window w : desktop_.WindowsOf(launcher->pid)) desktop_.Close(w);
    return launcher->Wait();
  }

  testing::TempDir home_;
  Desktop desktop_;
  pid_t game_ = 0;
};

TEST_F(Startup, SecondLauncherFromTheSameDirectoryShowsTheFirstAndEnds) {
  Installation install(home_.path(), "game");
  // Started from elsewhere: the launcher works in its own directory, and its patch log is there.
  fs::path start = home_.path() / "desktop";
  fs::create_directories(start);
  auto first = install.Start(Env(), start);
  std::vector<Window> shown = WaitForShownWindow(first->pid);
  ASSERT_EQ(shown.size(), 1u) << first->Stderr();
  EXPECT_EQ(desktop_.Title(shown[0]), "《Brimvale》游戏启动器");
  // Shells tie the window to the desktop entry by its class.
  EXPECT_EQ("StartupWMClass=" + desktop_.Class(shown[0]) + "\n", DesktopEntryLine("StartupWMClass="));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first->pid) + "/cwd"), install.dir());
  // Nothing it keeps open leaks into a program it starts (the game gets the lock explicitly), and
  // a dropped connection cannot end it. A transfer under way may hold a library's socket pair
  // without close-on-exec for a moment; the game's start closes such descriptors too.
  std::vector<std::string> held;
  EXPECT_TRUE(WaitUntil([&] { return (held = InheritableDescriptors(first->pid)).empty(); }))
      << ::testing::PrintToString(held);
  EXPECT_TRUE(IgnoresSigpipe(first->pid));
  EXPECT_FALSE(fs::exists(start / "launcher.log"));
  EXPECT_TRUE(fs::exists(install.dir() / "launcher.log"));

  // Hidden, as when it sits in the tray; the second launcher brings it back.
  desktop_.Hide(shown[0]);
  ASSERT_TRUE(WaitUntil([&] { return !desktop_.Viewable(shown[0]); }));
  auto second = install.Start(Env());
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_NE(second->Stderr().find("Same process already exist !\r\nActive it !\r\n"), std::string::npos)
      << second->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return desktop_.Viewable(shown[0]); }));
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(desktop_.WindowsOf(second->pid).empty());

  EXPECT_EQ(CloseAndWait(first.get()), 0);
  std::string journal = first->Stderr();
  EXPECT_NE(journal.find("Application Full Path: " + install.dir().string() + "/\r\n"), std::string::npos)
      << journal;
  EXPECT_EQ(journal.find("Same process"), std::string::npos);
  // The lock file stays; the activation socket goes with the launcher.
  EXPECT_TRUE(fs::exists(runtime() / install.names().lock));
  EXPECT_FALSE(fs::exists(platform::ActivationAddress(install.names().lock)));
}

TEST_F(Startup, LaunchersInDifferentDirectoriesRunSideBySide) {
  Installation one(home_.path(), "one");
  Installation two(home_.path(), "two");
  auto a = one.Start(Env());
  auto b = two.Start(Env());
  EXPECT_EQ(WaitForShownWindow(a->pid).size(), 1u) << a->Stderr();
  EXPECT_EQ(WaitForShownWindow(b->pid).size(), 1u) << b->Stderr();
  EXPECT_EQ(CloseAndWait(a.get()), 0);
  EXPECT_TRUE(b->Running());
  EXPECT_EQ(CloseAndWait(b.get()), 0);
}

TEST_F(Startup, DownloaderRunningDoesNotStopStartUp) {
  platform::NamedLock downloader;
  ASSERT_EQ(downloader.Acquire(kDownloaderLockName), platform::LockResult::kCreated);
  Installation install(home_.path(), "game");
  auto launcher = install.Start(Env());
  EXPECT_EQ(WaitForShownWindow(launcher->pid).size(), 1u) << launcher->Stderr();
  EXPECT_EQ(CloseAndWait(launcher.get()), 0);
}

TEST_F(Startup, ContextThatCannotBeBuiltEndsWithoutAWindowSayingWhy) {
  struct Case {
    const char* what;
    const char* config;      // the configuration file's text, or null for none
    bool data_home_is_file;  // the per-user data directory cannot be made
    const char* journal;     // the line the context leaves, before the path
    const char* reason;      // what follows the path on stderr
  } cases[] = {
      {"malformed port", "<launcher><remote><port>8O80</port></remote></launcher>", false,
       "Load config failed: ", ": refused value of remote/port (line 1)"},
      {"malformed proxy timeout", "<l><proxy><timeout>1s</timeout></proxy></l>", false,
       "Load config failed: ", ": refused value of proxy/timeout (line 1)"},
      {"no data directory", nullptr, true, "App-Data directory not exists: ", ""},
  };
  for (const Case& c : cases) {
    Installation install(home_.path(), c.what);
    if (c.config != nullptr) std::ofstream(install.dir() / "BrimvaleLauncher.config") << c.config;
    fs::path data = install.dir() / "data";
    if (c.data_home_is_file) std::ofstream(data) << "not a directory";
    auto launcher = install.Start(Env({{"XDG_DATA_HOME", data.string()}}));
    EXPECT_EQ(launcher->Wait(), 0) << c.what;
    std::string journal = launcher->Stderr();
    std::string expected = c.journal + (c.config ? (install.dir() / "BrimvaleLauncher.config").string()
                                                 : data.string() + "/Brimvale/");
    EXPECT_NE(journal.find(expected + "\r\n"), std::string::npos) << c.what << "\n" << journal;
    // Standard error says it in one line before the journal.
    EXPECT_EQ(journal.rfind("BrimvaleLauncher: " + expected + c.reason + "\n", 0), 0u) << c.what << "\n"
                                                                                       << journal;
    EXPECT_EQ(journal.find("System AppData Directory"), std::string::npos) << c.what;
    EXPECT_TRUE(desktop_.WindowsOf(launcher->pid).empty()) << c.what;
  }
}

TEST_F(Startup, LockThatCannotBeMadeIsShownAndEndsTheLauncher) {
  Installation install(home_.path(), "game");
  // XDG_RUNTIME_DIR is gone, and where the fallback belongs stands a link.
  const fs::path tmp = home_.path() / "tmp";
  fs::create_directories(tmp);
  fs::create_directory_symlink(home_.path(), tmp / ("brimvale-" + std::to_string(::getuid())));
  auto launcher = install.Start(
      Env({{"XDG_RUNTIME_DIR", (home_.path() / "missing").string()}, {"TMPDIR", tmp.string()}}));
  // Only the error box comes up; closing it ends the launcher.
  std::vector<Window> shown = WaitForShownWindow(launcher->pid);
  ASSERT_EQ(shown.size(), 1u) << launcher->Stderr();
  EXPECT_EQ(desktop_.Title(shown[0]), "");
  desktop_.Close(shown[0]);
  EXPECT_EQ(launcher->Wait(), 0);
  EXPECT_NE(ReadFile(install.dir() / "launcher.log")
                .find(", CreateMutex : " + install.names().lock + ", errcode:1\n"),
            std::string::npos);
}

// The packaged launcher (a marker beside it) sets up the player's copy with the system's
// configuration in the data folder and becomes that copy; the player's own configuration stays.
TEST_F(Startup, SystemCopySetsUpThePlayersCopyAndRunsIt) {
  Installation system(home_.path(), "usr/lib/brimvale-launcher");
  fs::create_directories(home_.path() / "etc/brimvale");
  fs::rename(system.dir() / "BrimvaleLauncher.config", home_.path() / "etc/brimvale/BrimvaleLauncher.config");
  std::ofstream(system.dir() / "brimvale-launcher.system")
      << "../../../etc/brimvale/BrimvaleLauncher.config\n";
  const fs::path user = home_.path() / "data/Brimvale";
  auto launcher = system.Start(Env(), home_.path());
  std::vector<Window> shown = WaitForShownWindow(launcher->pid);
  ASSERT_EQ(shown.size(), 1u) << launcher->Stderr();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launcher->pid) + "/exe"), user / "BrimvaleLauncher");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launcher->pid) + "/cwd"), user);
  EXPECT_EQ(ReadFile(user / "BrimvaleLauncher"), ReadFile(system.exe()));
  EXPECT_EQ(fs::status(user / "BrimvaleLauncher").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_EQ(ReadFile(user / "BrimvaleLauncher.config"),
            ReadFile(home_.path() / "etc/brimvale/BrimvaleLauncher.config"));
  EXPECT_FALSE(fs::exists(user / "brimvale-launcher.system"));
  EXPECT_TRUE(fs::exists(user / "launcher.log"));
  EXPECT_FALSE(fs::exists(system.dir() / "launcher.log"));
  EXPECT_EQ(CloseAndWait(launcher.get()), 0);

  const std::string own =
      ReadFile(home_.path() / "etc/brimvale/BrimvaleLauncher.config") + "\n<!-- the player's -->";
  std::ofstream(user / "BrimvaleLauncher.config") << own;
  launcher = system.Start(Env(), home_.path());
  ASSERT_EQ(WaitForShownWindow(launcher->pid).size(), 1u) << launcher->Stderr();
  EXPECT_EQ(ReadFile(user / "BrimvaleLauncher.config"), own);
  EXPECT_EQ(CloseAndWait(launcher.get()), 0);
}

// A folder the launcher must write is checked at start: the error box and standard error name
// the path and the reason, and closing the box ends the launcher.
TEST_F(Startup, FolderThatCannotBeWrittenIsShownWithItsPathAndReason) {
  std::ofstream(home_.path() / "file") << "not a folder";
  const std::string blocked = (home_.path() / "file/game").string();
  struct Case {
    const char* what;
    bool system_copy;
    const char* data_home;  // XDG_DATA_HOME below the test's home
    std::string game;       // the configured game directory, or empty
    std::string message;
  } cases[] = {
      {"game directory", false, "data", blocked,
       "cannot create the folder " + blocked + "/: Not a directory"},
      {"player's folder", true, "file/data", "",
       "cannot create the folder " + (home_.path() / "file/data/Brimvale/").string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    Installation install(home_.path(), c.what);
    if (c.system_copy) std::ofstream(install.dir() / "brimvale-launcher.system") << "\n";
    if (!c.game.empty()) {
      std::string config = ReadFile(install.dir() / "BrimvaleLauncher.config");
      config.insert(config.rfind("</c>"), "<game><directory>" + c.game + "</directory></game>");
      std::ofstream(install.dir() / "BrimvaleLauncher.config") << config;
    }
    auto launcher = install.Start(Env({{"XDG_DATA_HOME", (home_.path() / c.data_home).string()}}));
    std::vector<Window> shown = WaitForShownWindow(launcher->pid);
    ASSERT_EQ(shown.size(), 1u) << c.what << "\n" << launcher->Stderr();
    EXPECT_EQ(desktop_.Title(shown[0]), "") << c.what;  // the error box, not the main window
    desktop_.Close(shown[0]);
    EXPECT_EQ(launcher->Wait(), 0) << c.what;
    EXPECT_NE(launcher->Stderr().find("BrimvaleLauncher: " + c.message + "\n"), std::string::npos)
        << c.what << "\n"
        << launcher->Stderr();
  }
}

TEST_F(Startup, NoDisplaySaysWhichItTriedAndEndsWithOne) {
  Installation install(home_.path(), "game");
  const struct {
    const char* display;
    const char* message;
  } cases[] = {
      {"<unset>", "BrimvaleLauncher: cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set\n"},
      {":987", "BrimvaleLauncher: cannot open the display: no display at DISPLAY=:987\n"},
  };
  for (const auto& c : cases) {
    auto launcher = install.Start(Env({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", "<unset>"}}));
    EXPECT_EQ(launcher->Wait(), 1) << c.display;
    EXPECT_EQ(launcher->Stderr(), c.message);
  }
}

TEST_F(Startup, GameHoldingTheLockEndsANewLauncherWithoutAWindow) {
  Installation install(home_.path(), "game");
  {
    // What the launcher leaves behind when it has started the game: the game holds the lock.
    platform::NamedLock lock;
    ASSERT_EQ(lock.Acquire(install.names().lock), platform::LockResult::kCreated);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(lock.handle()),
                                     static_cast<int>(lock.handle()));
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&game_, sleep_path, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  auto launcher = install.Start(Env());
  EXPECT_EQ(launcher->Wait(), 0);
  std::string journal = launcher->Stderr();
  EXPECT_NE(journal.find("Same process already exist !\r\n"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("Active it !"), std::string::npos) << journal;
  EXPECT_NE(ReadFile(install.dir() / "launcher.log").find("is already exist"), std::string::npos);
}

TEST_F(Startup, CrashWithoutDisplayWritesTheReportBesideTheExecutable) {
  Installation install(home_.path(), "game");
  std::ofstream(install.dir() / "BrimvaleLauncher.dmp") << std::string(50000, 'o');
  auto launcher =
      install.Start(Env({{kTestCrashVariable, "1"}, {"DISPLAY", "<unset>"}, {"WAYLAND_DISPLAY", "<unset>"}}));
  EXPECT_EQ(launcher->Wait(), 255);
  EXPECT_EQ(launcher->Stderr(), std::string(kCrashHeadline) + "\r\nMore information has been written into '" +
                                    install.exe().string() + ".dmp' file.\n");
  std::string report = ReadFile(install.dir() / "BrimvaleLauncher.dmp");
  EXPECT_EQ(report.rfind("Brimvale launcher crash report\n", 0), 0u) << report.substr(0, 500);
  EXPECT_NE(report.find("signal: 11 (SIGSEGV)"), std::string::npos);
  EXPECT_NE(report.find(install.exe().string() + "\n"), std::string::npos)
      << "the modules name the executable";
  EXPECT_EQ(report.find("ooo"), std::string::npos);
}

TEST_F(Startup, CrashOnAWorkerThreadShowsTheCrashBoxAndWaitsForIt) {
  Installation install(home_.path(), "game");
  auto launcher = install.Start(Env({{kTestCrashVariable, "thread"}}));
  // The box belongs to a helper process started by the crashed launcher.
  std::vector<Window> box;
  ASSERT_TRUE(WaitUntil([&] {
    box.clear();
    for (Window w : desktop_.WindowsOf([&](pid_t pid) { return ParentOf(pid) == launcher->pid; })) {
      if (desktop_.Viewable(w)) box.push_back(w);
    }
    return !box.empty();
  })) << launcher->Stderr();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(launcher->Running()) << "the crashed launcher waits until the box is closed";
  desktop_.Close(box[0]);
  EXPECT_EQ(launcher->Wait(), 255);
  EXPECT_NE(ReadFile(install.dir() / "BrimvaleLauncher.dmp").find("test crash on a worker thread"),
            std::string::npos);
}

}  // namespace
}  // namespace brimvale
