/*
 * Checks that one launcher runs per installation directory, using lock files, inherited
 * descriptors and Unix sockets. Names made from the executable's path choose the lock and an
 * environment variable; check_multiple_clients takes the lock, and EnsureSingleInstance adds error
 * boxes, the journal and the socket over which a second launcher has the first show itself. Both
 * launchers live in this one process, the second on its own thread where the first has to answer
 * it. The fixture points the runtime and current directories at temporary ones, so locks, sockets
 * and logs start out fresh for each test.
 */
#include "core/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/patch_log.h"
#include "platform/event_loop.h"
#include "platform/file.h"
#include "support/temp_dir.h"

extern char** environ;

namespace brimvale {
namespace {

// The file name and the separator before it are dropped, and the remaining separators become
// underscores: "/opt/bv/BrimvaleLauncher" leaves "/opt/bv", hence "_opt_bv" after the prefix. A
// colon acts as the last separator in "D:BrimvaleLauncher.exe" and is dropped, but inside
// "C:\Games\Brimvale" it is kept. Directly under the root nothing is left, and the name is the
// bare prefix.
TEST(InstanceNames, DirectoryOfTheExecutableWithSeparatorsReplaced) {
  struct Case {
    const char* path;
    const char* lock;
    const char* env_var;
  } cases[] = {
      {"/opt/bv/BrimvaleLauncher", "TessalyLaunchMutex__opt_bv", "TessalyLaunchLockEnvVariable__opt_bv"},
      {"C:\\Games\\Brimvale\\BrimvaleLauncher.exe", "TessalyLaunchMutex_C:_Games_Brimvale",
       "TessalyLaunchLockEnvVariable_C:_Games_Brimvale"},
      {"D:BrimvaleLauncher.exe", "TessalyLaunchMutex_D", "TessalyLaunchLockEnvVariable_D"},
      {"/BrimvaleLauncher", "TessalyLaunchMutex_", "TessalyLaunchLockEnvVariable_"},
  };
  for (const Case& c : cases) {
    InstanceNames names = MakeInstanceNames(c.path);
    EXPECT_EQ(names.lock, c.lock) << c.path;
    EXPECT_EQ(names.env_var, c.env_var) << c.path;
  }
  EXPECT_NE(MakeInstanceNames("/opt/a/BrimvaleLauncher").lock,
            MakeInstanceNames("/opt/b/BrimvaleLauncher").lock);
}

// Runs `undo` when it goes out of scope.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~ScopeExit() { undo_(); }
  // A copy would run the undo a second time.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> undo_;
};

// Runs in a temporary runtime directory with the patch log in a temporary current directory.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // The patch log is created in the current directory, so the change of directory has to come
    // before create_patch_log.
    chdir_ = std::make_unique<testing::ScopedChdir>(cwd_.path());
    reset_patch_log_for_testing();
    create_patch_log();
    ClearJournalForTesting();
    names_ = MakeInstanceNames(cwd_.file("one/BrimvaleLauncher"));
  }
  void TearDown() override {
    reset_patch_log_for_testing();
    // A test that stopped at a failed assertion may leave its game running; without this the child
    // would sleep on for up to a minute, still holding the lock.
    if (game_ > 0) EndGame();
  }

  std::string PatchLog() const { return cwd_.Read("launcher.log"); }

  // A "game": a child process that inherited the lock's descriptor and keeps it.
  void StartGame(int fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A plain dup2 onto the same number changes nothing; posix_spawn gives equal numbers this
    // special meaning, so the game holds the lock under the same descriptor number as the
    // launcher.
    posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec in the child
    // With the test's own output inherited, the child would keep it open, and a runner reading it
    // through a pipe could wait until the sleep ends.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv takes pointers to non-const char, so the strings are copied into arrays rather than
    // passed as literals.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&game_, sleep_path, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waiting matters as much as killing: kill returns before the process is gone, and its
  // descriptor holds the lock until then. Once waitpid returns, the lock can be taken again.
  // Setting game_ to 0 keeps TearDown from signalling a process id that is no longer ours.
  void EndGame() {
    ::kill(game_, SIGKILL);
    ::waitpid(game_, nullptr, 0);
    game_ = 0;
  }

  testing::TempDir runtime_;
  testing::TempDir cwd_;
  // Declared after cwd_ and therefore destroyed before it.
  std::unique_ptr<testing::ScopedChdir> chdir_;
  InstanceNames names_;
  pid_t game_ = 0;
};

// A window that records what the instance check asks of it.
class FakeWindow : public InstanceWindow {
 public:
  // The bar ends each message, so a test that compares the whole string also checks how many boxes
  // were shown.
  void ShowError(const std::string& text) override { errors += text + "|"; }
  void Activate() override { ++activations; }
  std::string errors;
  int activations = 0;
};

TEST_F(Instance, FirstTakesTheLockSecondFindsItOtherDirectoryRunsBeside) {
  platform::NamedLock first;
  // Starts at -1 so that the 0 expected below proves the call sets it on success too.
  int error = -1;
  EXPECT_EQ(check_multiple_clients(names_, &first, &error), kInstanceNew);
  ASSERT_TRUE(first.held());
  EXPECT_EQ(error, 0);
  // The descriptor is published for children as "0x%x" and stays close-on-exec until the game starts.
  char expected[16];
  std::snprintf(expected, sizeof(expected), "0x%x", static_cast<unsigned>(first.handle()));
  const char* published = std::getenv(names_.env_var.c_str());
  ASSERT_NE(published, nullptr);
  EXPECT_STREQ(published, expected);
  EXPECT_TRUE(::fcntl(static_cast<int>(first.handle()), F_GETFD) & FD_CLOEXEC);

  // The first lock is held by this same process, so a lock that counted owners by process would
  // wrongly let the second in.
  platform::NamedLock second;
  EXPECT_EQ(check_multiple_clients(names_, &second, &error), kInstanceExists);
  EXPECT_FALSE(second.held());

  platform::NamedLock elsewhere;
  EXPECT_EQ(check_multiple_clients(MakeInstanceNames(cwd_.file("two/BrimvaleLauncher")), &elsewhere, &error),
            kInstanceNew);
  EXPECT_TRUE(elsewhere.held());

  std::string log = PatchLog();
  char created[256];
  std::snprintf(created, sizeof(created), ", create a new mutex:%s,handle:%x\n", names_.lock.c_str(),
                static_cast<unsigned>(first.handle()));
  EXPECT_NE(log.find("check_multiple_clients:"), std::string::npos) << log;
  EXPECT_NE(log.find(created), std::string::npos) << log;
  EXPECT_NE(log.find(", mutex :" + names_.lock + " is already exist\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("OpenMutex"), std::string::npos) << "level 1 is never written";

  // Released, the lock can be taken again; the file stays.
  first.Release();
  EXPECT_EQ(check_multiple_clients(names_, &second, &error), kInstanceNew);
  EXPECT_TRUE(platform::FileExists(runtime_.file(names_.lock)));
}

TEST_F(Instance, LongInstallationDirectoryGetsAHashedLockFile) {
  // 300 characters in one name exceed the 255 bytes that common file systems allow, so the lock
  // name can't be used as a file name unchanged.
  InstanceNames names = MakeInstanceNames("/games/" + std::string(300, 'd') + "/BrimvaleLauncher");
  platform::NamedLock first, second;
  int error = 0;
  EXPECT_EQ(check_multiple_clients(names, &first, &error), kInstanceNew) << error;
  EXPECT_EQ(check_multiple_clients(names, &second, &error), kInstanceExists);
  // The variable keeps the full name; the lock file's name is cut to fit.
  EXPECT_NE(std::getenv(names.env_var.c_str()), nullptr);
  EXPECT_TRUE(platform::FileExists(runtime_.file(platform::LockFileName(names.lock))));
  EXPECT_LE(platform::LockFileName(names.lock).size(), 200u);
  // A socket path has to fit into sun_path, 108 bytes on Linux, so the address must not grow with
  // the directory's name.
  EXPECT_EQ(platform::ActivationAddress(names.lock).size(), platform::ActivationAddress(names_.lock).size());
}

TEST_F(Instance, DownloaderLockGivesTwoAndOurLockIsKept) {
  platform::NamedLock downloader;
  ASSERT_EQ(downloader.Acquire(kDownloaderLockName), platform::LockResult::kCreated);
  platform::NamedLock ours;
  int error = 0;
  // This result doesn't mean the lock was refused: the caller holds its own lock as well and has
  // to release it, as done below before checking again.
  EXPECT_EQ(check_multiple_clients(names_, &ours, &error), kInstanceDownloader);
  EXPECT_TRUE(ours.held());

  downloader.Release();  // its file stays, but nobody holds it
  ours.Release();
  EXPECT_EQ(check_multiple_clients(names_, &ours, &error), kInstanceNew);
}

TEST_F(Instance, UnusableRuntimeDirectoryFallsBackAndAFallbackNotOursIsNamedWithTheReason) {
  // XDG_RUNTIME_DIR names a folder that is gone: the lock goes to brimvale-<uid> in TMPDIR.
  ::setenv("XDG_RUNTIME_DIR", cwd_.file("missing").c_str(), 1);
  const std::string tmp = cwd_.file("tmp");
  std::filesystem::create_directories(tmp);
  const char* was = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer from getenv; after that `was` only
  // tells whether the variable was set at all.
  const std::string previous = was ? was : "";
  ScopeExit restore([&] { was ? ::setenv("TMPDIR", previous.c_str(), 1) : ::unsetenv("TMPDIR"); });
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string fallback = tmp + "/brimvale-" + std::to_string(::getuid()) + "/";
  {
    // The inner scope ends the instance, and with it the lock, before its folder is removed.
    FakeWindow window;
    SingleInstance instance;
    EXPECT_EQ(EnsureSingleInstance(names_, &window, &instance), kInstanceNew);
    EXPECT_TRUE(instance.held());
    EXPECT_EQ(window.errors, "");
    EXPECT_TRUE(std::filesystem::exists(fallback + platform::LockFileName(names_.lock)));
  }

  // Someone else's link where the fallback belongs: nothing is held, and the box names the
  // folder and the reason after the code.
  std::filesystem::remove_all(fallback);
  // The trailing slash is cut off because the link itself has to be created under the folder's
  // name.
  std::filesystem::create_directory_symlink(cwd_.path(), fallback.substr(0, fallback.size() - 1));
  platform::NamedLock lock;
  int error = 0;
  // A lock that can't be created doesn't stop the launcher: the result is still kInstanceNew, and
  // only held() and the error tell the difference. EPERM is 1, hence the "errcode:1" and "error =
  // 1" below.
  EXPECT_EQ(check_multiple_clients(names_, &lock, &error), kInstanceNew);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(error, EPERM);
  EXPECT_NE(PatchLog().find(", CreateMutex : " + names_.lock + ", errcode:1\n"), std::string::npos)
      << PatchLog();
  FakeWindow window;
  SingleInstance instance;
  EXPECT_EQ(EnsureSingleInstance(names_, &window, &instance), kInstanceNew);
  EXPECT_FALSE(instance.held());
  EXPECT_EQ(window.errors,
            "CreateMutex() failed, error = 1 (" + fallback + ": " + std::strerror(EPERM) + ")|");
}

// Runs f on another thread (a second launcher) while this thread runs the main context.
template <typename F>
auto WhileRunningMainContext(F f) {
  std::atomic<bool> done{false};
  // Needs a starting value, so f has to return something default-constructible and not void.
  decltype(f()) result{};
  std::thread other([&] {
    result = f();
    done = true;
    // The main thread may be blocked waiting for an event; without a wake it might not notice that
    // done has changed.
    platform::WakeEventLoop();
  });
  while (!done) platform::RunEventLoopOnce(true);
  other.join();
  // Runs what is still queued after the thread has ended, so that counts such as activations are
  // final when the caller checks them.
  while (platform::RunEventLoopOnce(false)) {
  }
  return result;
}

// Leaves a socket file nobody listens on, as a launcher that crashed would.
void MakeStaleSocket(const std::string& path) {
  // Closing a bound socket leaves its file behind. Connecting to it is then refused, and binding
  // to the same path fails until the file is removed.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST_F(Instance, SecondLauncherShowsTheFirstAndEnds) {
  const std::string socket_path = platform::ActivationAddress(names_.lock);
  // rfind limited to position 0 tests for a prefix. The name after the directory is 30 characters:
  // 9 for "brimvale-", 16 in the middle and 5 for ".sock".
  EXPECT_EQ(socket_path.rfind(runtime_.dir() + "brimvale-", 0), 0u) << socket_path;
  EXPECT_EQ(socket_path.size(), runtime_.dir().size() + std::strlen("brimvale-") + 16 + std::strlen(".sock"));
  // Put there before the first launcher starts, which must replace it to be able to listen;
  // otherwise the second's request would not arrive and activations would stay 0.
  MakeStaleSocket(socket_path);

  FakeWindow first_window;
  SingleInstance first;
  EXPECT_EQ(EnsureSingleInstance(names_, &first_window, &first), kInstanceNew);
  ASSERT_TRUE(first.held());
  EXPECT_EQ(InstanceLockHandle(), first.lock_handle());

  FakeWindow second_window;
  SingleInstance second;
  // The first launcher answers from this thread's event loop, so the second has to ask from
  // another thread, or it would wait for an answer that can't come.
  int result = WhileRunningMainContext([&] { return EnsureSingleInstance(names_, &second_window, &second); });
  EXPECT_EQ(result, kInstanceExists);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(first_window.activations, 1);
  EXPECT_EQ(second_window.activations, 0);
  EXPECT_EQ(second_window.errors, "");
  EXPECT_EQ(JournalText(), "Same process already exist !\r\nActive it !\r\n");

  // Gone with the lock: the socket file, and the mark.
  first.Release();
  EXPECT_FALSE(platform::PathExists(socket_path));
  EXPECT_EQ(InstanceLockHandle(), platform::kNoHandle);
  EXPECT_EQ(EnsureSingleInstance(names_, &second_window, &second), kInstanceNew);
}

TEST_F(Instance, ListenerAnswersOnlyTheShowRequestAndKeepsServing) {
  FakeWindow window;
  SingleInstance first;
  ASSERT_EQ(EnsureSingleInstance(names_, &window, &first), kInstanceNew);
  const std::string socket_path = platform::ActivationAddress(names_.lock);

  std::string reply = WhileRunningMainContext([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    // Stays empty if the connection fails. Once connected, "<closed>" is added when receiving
    // ends, so any reply to the unknown request would show up in front of it.
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      ::send(fd, "hide\n", 5, MSG_NOSIGNAL);
      char buffer[16];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) got.append(buffer, static_cast<size_t>(n));
      got += "<closed>";
    }
    ::close(fd);
    return got;
  });
  EXPECT_EQ(reply, "<closed>");
  EXPECT_EQ(window.activations, 0);

  // A proper request after the rejected one shows that the listener didn't stop with the first
  // client.
  EXPECT_TRUE(WhileRunningMainContext([&] { return platform::RequestActivation(socket_path); }));
  EXPECT_EQ(window.activations, 1);
}

TEST_F(Instance, GameHoldingTheInheritedLockEndsNewLaunchersWithoutAWindow) {
  {
    // The inner scope ends the launcher while the game still has the descriptor. That end must
    // only close the launcher's copy, since an explicit unlock would also drop the lock the game
    // shares.
    FakeWindow window;
    SingleInstance launcher;
    ASSERT_EQ(EnsureSingleInstance(names_, &window, &launcher), kInstanceNew);
    StartGame(static_cast<int>(launcher.lock_handle()));
  }  // the launcher ends; the game keeps the lock

  FakeWindow window;
  SingleInstance next;
  EXPECT_EQ(EnsureSingleInstance(names_, &window, &next), kInstanceExists);
  EXPECT_FALSE(next.held());
  // The "Active it !" line is absent: the lock is taken, but no launcher is listening that could
  // be shown.
  EXPECT_EQ(JournalText(), "Same process already exist !\r\n");

  EndGame();
  EXPECT_EQ(EnsureSingleInstance(names_, &window, &next), kInstanceNew);
  EXPECT_EQ(window.activations, 0);
}

}  // namespace
}  // namespace brimvale
