// Starting the game: a stub game records what it got; the instance lock stays with it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/journal.h"
#include "launch/game_launch.h"
#include "launch/game_process.h"
#include "launch/example_login.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Starts a stub executable through LaunchGame and compares what the new process saw with what the
// launcher meant to give it: arguments, working directory, lock variable and locked descriptor.
// The fixture takes a flock, publishes the descriptor number in the environment and tells the stub
// where to write its record. A test then installs the stub, launches it with the settings from
// Start(), and Finish() reaps the child and parses the record. Launches that must not happen are
// checked by the journal text, which is shared by the whole process and therefore cleared before
// use.
constexpr char kLockVariable[] = "TessalyLaunchLockEnvVariable_brimvale_test";

// "arg" lines repeat, so they go into a list that keeps their order; every other key is expected
// once, and a repeated one would keep its last value.
struct Record {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> values;
};

Record ParseRecord(const std::string& text) {
  Record record;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // For a last line without a newline, end is npos and the count is huge; substr clamps it to
    // the rest of the text.
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (key == "arg") {
      record.arguments.push_back(value);
    } else {
      record.values[key] = value;
    }
  }
  return record;
}

// The same stub program serves as game and as runner, so the target path decides its role. Missing
// parent directories are created, and the copy gets the owner's execute permission.
void InstallStub(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(BRIMVALE_STUB_GAME, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// "MZ", e_lfanew = 0x80, "PE\0\0" there: enough for the launcher to hand it to the runner.
void WritePeFile(const fs::path& to) {
  std::string bytes(0x100, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // The offset is stored little-endian in four bytes. The other three are already zero, so this
  // one byte makes it read as 0x80, inside the 0x100 byte file.
  bytes[0x3C] = static_cast<char>(0x80);
  // The explicit length 4 keeps the two NULs; without it the string would end after "PE".
  bytes.replace(0x80, 4, std::string("PE\0\0", 4));
  std::FILE* file = std::fopen(to.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

using testing::ExampleLogin;

// The options as the process receives them, already split and without the quotes around the URLs.
// Tests put argv[0], and the runner if there is one, in front and compare the whole list, so the
// order counts.
const std::vector<std::string> kExpectedOptions = {"/t:Zem",
                                                   "/et:3",
                                                   "/hp:http://platform.test",
                                                   "/rc:http://platform.test/pay.php?qid=77&server_id=s1",
                                                   "/pr:http://platform.test",
                                                   "/sv:http://platform.test",
                                                   "/rg:http://platform.test",
                                                   "/s:10.0.0.5",
                                                   "/p:81",
                                                   "/v:1.0.5",
                                                   "/n:Dragon",
                                                   "/sid:s1",
                                                   "/qid:77",
                                                   "/time:123",
                                                   "/adult:1",
                                                   "/sign:9f8e7d"};

// A held instance lock and the environment variable naming it, as the launcher has them.
class GameStartTest : public ::testing::Test {
 protected:
  // The journal and the environment outlive a single test, so each one starts by resetting both.
  // The two unset calls undo what the native game test sets; otherwise later stubs would wait for
  // a release file that never comes.
  void SetUp() override {
    ClearJournalForTesting();
    lock_path_ = root_.file("instance.lock");
    // With O_CLOEXEC the descriptor does not survive an exec by itself, so a child holds the lock
    // only if the launch passes it on deliberately.
    lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    // LOCK_NB turns a lock that is already taken into a failed assertion instead of a hang.
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
    char value[16];
    // The stub parses this same "0x%x" form, so descriptor 10 is published as "0xa". The longest
    // value needs 11 bytes with its terminator, which fits in 16.
    std::snprintf(value, sizeof value, "0x%x", static_cast<unsigned>(lock_fd_));
    ::setenv(kLockVariable, value, 1);
    ::setenv("BRIMVALE_STUB_LOCK_VARIABLE", kLockVariable, 1);
    ::setenv("BRIMVALE_STUB_RECORD", record_path().c_str(), 1);
    ::unsetenv("BRIMVALE_STUB_HOLD");
    ::unsetenv("BRIMVALE_STUB_OTHER_FD");
  }
  // A test that closes the lock itself sets lock_fd_ to -1, so a number that may have been reused
  // is not closed here.
  void TearDown() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  std::string record_path() const { return root_.file("record.txt"); }
  // Ends in a slash, so callers append the file name directly.
  std::string game_dir() const { return root_.dir() + "game/"; }

  GameStart Start() const {
    GameStart start;
    start.game_directory = game_dir();
    // Names the descriptor the child must keep. Call Start() while the lock is still open, because
    // it copies the current number.
    start.inherited = lock_fd_;
    return start;
  }

  // Waits for the child and reads what it recorded.
  Record Finish(platform::ProcessId pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // The stub exits with 2, 3 or 4 when it cannot write its record, so a zero status also means
    // the record is complete.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ParseRecord(root_.Read("record.txt"));
  }

  // A flock belongs to the open file description. Locking again through the inherited descriptor
  // therefore succeeds ("held"), while a fresh open of the same file is refused ("busy"). Both
  // together show that the child shares the launcher's lock rather than having taken its own.
  void ExpectHoldsLock(const Record& record) {
    EXPECT_EQ(record.values.at("lock_variable"), std::getenv(kLockVariable));
    // The stub reads its target from /proc, which gives the resolved path, so the expected path is
    // resolved as well.
    EXPECT_EQ(record.values.at("lock_fd_target"), fs::canonical(lock_path_).string());
    EXPECT_EQ(record.values.at("lock_inherited"), "held");
    EXPECT_EQ(record.values.at("lock_fresh"), "busy");
  }

  // Probes through a description of its own, and closing it gives up the lock it may just have
  // taken. A file that cannot be opened counts as not free.
  bool LockIsFree() const {
    int fd = ::open(lock_path_.c_str(), O_RDONLY | O_CLOEXEC);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }

  TempDir root_;
  std::string lock_path_;
  int lock_fd_ = -1;
};

// The launcher's side of the lock is closed while the stub is held running, so only the child can
// be keeping it.
TEST_F(GameStartTest, NativeGameGetsItsArgumentsDirectoryEnvironmentAndLock) {
  InstallStub(fs::path(game_dir()) / "Brimvale.exe");
  // Any other descriptor of the launcher stays behind, even one a library opened without
  // close-on-exec.
  int other = ::open(lock_path_.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ::setenv("BRIMVALE_STUB_OTHER_FD", std::to_string(other).c_str(), 1);
  ::setenv("BRIMVALE_STUB_HOLD", root_.file("release").c_str(), 1);

  platform::ProcessId pid = -1;
  ASSERT_TRUE(LaunchGame(LaunchParameters(ExampleLogin(), "platform.test"), Start(), &pid));
  ::close(other);
  // The launcher ends; the game keeps the instance lock.
  ::close(lock_fd_);
  // Stops TearDown from closing the descriptor a second time.
  lock_fd_ = -1;
  // Waits about 4 s at most (200 times 20 ms). The stub renames its finished record into place, so
  // once the file exists it is whole.
  for (int i = 0; i < 200 && !fs::exists(record_path()); ++i) ::usleep(20 * 1000);
  ASSERT_TRUE(fs::exists(record_path()));
  EXPECT_FALSE(LockIsFree());
  // Creating this file ends the stub's wait, and its exit drops the last descriptor that holds the
  // lock.
  root_.Write("release", "");
  Record record = Finish(pid);
  EXPECT_TRUE(LockIsFree());

  std::vector<std::string> expected = {game_dir() + "Brimvale.exe"};
  expected.insert(expected.end(), kExpectedOptions.begin(), kExpectedOptions.end());
  EXPECT_EQ(record.arguments, expected);
  EXPECT_EQ(record.values.at("cwd"), fs::canonical(game_dir()).string());
  EXPECT_EQ(record.values.at("lock_inherited"), "held");
  EXPECT_EQ(record.values.at("lock_fd_target"), fs::canonical(lock_path_).string());
  EXPECT_EQ(record.values.at("other_fd"), "closed");
  // A successful start writes nothing to the journal.
  EXPECT_EQ(JournalText(), "");
}

TEST_F(GameStartTest, RelativeGameDirectoryIsTakenFromTheCurrentDirectory) {
  InstallStub(fs::path(game_dir()) / "Brimvale.exe");
  testing::ScopedChdir in_root(root_.path());
  GameStart start = Start();
  // Relative and without a trailing slash, so the launch has to supply both the current directory
  // and the separator.
  start.game_directory = "game";
  platform::ProcessId pid = -1;
  ASSERT_TRUE(LaunchGame(LaunchParameters(ExampleLogin(), "platform.test"), start, &pid));
  Record record = Finish(pid);
  ASSERT_FALSE(record.arguments.empty());
  EXPECT_EQ(record.arguments[0], fs::canonical(root_.path()).string() + "/game/Brimvale.exe");
  EXPECT_EQ(record.values.at("cwd"), fs::canonical(game_dir()).string());
  ExpectHoldsLock(record);
}

TEST_F(GameStartTest, WindowsGameGoesThroughTheRunner) {
  fs::create_directories(game_dir());
  WritePeFile(fs::path(game_dir()) / "Brimvale.exe");
  ASSERT_TRUE(IsWindowsExecutable(game_dir() + "Brimvale.exe"));
  InstallStub(root_.path() / "bin" / "stub-runner");
  // The directory goes in front of the existing PATH, so the bare runner name is found there.
  std::string path = root_.dir() + "bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  // The runner is given once as a bare name to be looked up in PATH and once as a full path. In
  // both forms argv[0] is the text as configured, followed by the game's path.
  for (const std::string& runner : {std::string("stub-runner"), root_.dir() + "bin/stub-runner"}) {
    // Without this, the second round could read the record of the first.
    fs::remove(record_path());
    GameStart start = Start();
    start.runner = runner;
    platform::ProcessId pid = -1;
    ASSERT_TRUE(LaunchGame(LaunchParameters(ExampleLogin(), "platform.test"), start, &pid)) << runner;
    Record record = Finish(pid);
    std::vector<std::string> expected = {runner, game_dir() + "Brimvale.exe"};
    expected.insert(expected.end(), kExpectedOptions.begin(), kExpectedOptions.end());
    EXPECT_EQ(record.arguments, expected);
    EXPECT_EQ(record.values.at("cwd"), fs::canonical(game_dir()).string());
    ExpectHoldsLock(record);
  }

  GameStart missing = Start();
  missing.runner = "no-such-runner-brimvale";
  EXPECT_FALSE(LaunchGame(LaunchParameters(ExampleLogin(), "platform.test"), missing));
  // The line names the game's path, not the runner that was missing. It stands alone because the
  // two successful rounds wrote nothing.
  EXPECT_EQ(JournalText(), "Launcher Game Failed, Error=2, " + game_dir() + "Brimvale.exe\r\n");
}

TEST_F(GameStartTest, FailureToStartWritesTheJournalLine) {
  const std::string executable = game_dir() + "Brimvale.exe";
  // Missing game directory, missing executable, a file that is neither native nor PE.
  EXPECT_FALSE(LaunchGame(LaunchParameters(ExampleLogin(), "platform.test"), Start()));
  fs::create_directories(game_dir());
  EXPECT_FALSE(LaunchGame(LaunchParameters(ExampleLogin(), "platform.test"), Start()));
  root_.Write("game/Brimvale.exe", "MZ not a PE file");
  // With the execute permission set, the third attempt fails because of the file's content, which
  // gives Error=8 instead of 2.
  fs::permissions(executable, fs::perms::owner_all);
  EXPECT_FALSE(LaunchGame(LaunchParameters(ExampleLogin(), "platform.test"), Start()));
  EXPECT_EQ(JournalText(), "Launcher Game Failed, Error=2, " + executable + "\r\n" +
                               "Launcher Game Failed, Error=2, " + executable + "\r\n" +
                               "Launcher Game Failed, Error=8, " + executable + "\r\n");
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(GameStartTest, RefusesValuesThatWouldChangeTheCommandLine) {
  InstallStub(fs::path(game_dir()) / "Brimvale.exe");
  const struct {
    std::string GameServerList::Server::*field;
    const char* value;
    const char* option;
  } cases[] = {
      {&GameServerList::Server::ip, "10.0.0.5 /sign:forged", "/s"},
      {&GameServerList::Server::port, "81\t/x", "/p"},
      {&GameServerList::Server::ver, "1.0\"5", "/v"},
      {&GameServerList::Server::name, "Dragon\n", "/n"},
      {&GameServerList::Server::name, "Dra\xc2\x9bgon", "/n"},
  };
  for (const auto& c : cases) {
    ClearJournalForTesting();
    PlatformLogin login = ExampleLogin();
    login.server.*c.field = c.value;
    platform::ProcessId pid = -1;
    EXPECT_FALSE(LaunchGame(LaunchParameters(login, "platform.test"), Start(), &pid)) << c.value;
    // A refused launch leaves the caller's process id as it was.
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(JournalText(), std::string("Launcher Game Refused, the value of ") + c.option +
                                 " holds a space, tab, quote or control character\r\n");
  }
  // A server id ending in a backslash would escape the quote that closes the recharge URL.
  PlatformLogin login = ExampleLogin();
  login.server_id = "s1\\";
  ClearJournalForTesting();
  EXPECT_FALSE(LaunchGame(LaunchParameters(login, "platform.test"), Start()));
  EXPECT_NE(JournalText().find("/rc"), std::string::npos);
  // Too long for the buffer.
  login = ExampleLogin();
  // The sign alone already has as many characters as the whole buffer.
  login.sign.assign(kGameCommandLineCapacity, 'x');
  ClearJournalForTesting();
  EXPECT_FALSE(LaunchGame(LaunchParameters(login, "platform.test"), Start()));
  EXPECT_EQ(JournalText(), "Launcher Game Refused, the command line exceeds 30719 characters\r\n");
  // The stub is installed and could run, so a missing record shows that none of the refused lines
  // started it.
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST(IsWindowsExecutableTest, NeedsTheDosAndPeSignatures) {
  TempDir dir;
  std::string pe(0x100, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = static_cast<char>(0x80);
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  std::string bad_offset = pe;
  // The offset bytes are now 80 10, which read as 0x1080 (4224) in a file of 256 bytes.
  bad_offset[0x3D] = 0x10;  // points past the end
  std::string wrong_signature = pe;
  // Replaces the first NUL after "PE", so all four signature bytes have to match.
  wrong_signature[0x82] = 'x';
  const struct {
    std::string content;
    bool windows;
  } cases[] = {
      {pe, true},
      {bad_offset, false},
      {wrong_signature, false},
      {"MZ", false},
      {"\x7f"
       "ELF\x02\x01\x01",
       false},
      {"#!/bin/sh\n", false},
      {"", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    dir.Write("f", cases[i].content);
    EXPECT_EQ(IsWindowsExecutable(dir.file("f")), cases[i].windows) << i;
  }
  // A file that cannot be opened is reported as not a Windows executable.
  EXPECT_FALSE(IsWindowsExecutable(dir.file("missing")));
}

}  // namespace
}  // namespace brimvale
