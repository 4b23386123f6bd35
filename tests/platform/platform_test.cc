/*
 * Checks the POSIX platform layer by calling it and then looking at the result from outside,
 * through raw system calls, the file system or a child process. Most tests that depend on the
 * environment point variables such as XDG_RUNTIME_DIR or TMPDIR at a fresh temporary directory
 * first, so the layer puts its locks and settings there. Environment, current directory and errno
 * are shared with the code under test, so guards restore the first two at scope end and errno is
 * read right after the call it belongs to.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/beneath.h"
#include "platform/environment.h"
#include "platform/descriptor_posix.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/named_lock.h"
#include "platform/pages.h"
#include "platform/random.h"
#include "platform/settings_store.h"
#include "support/temp_dir.h"

extern char** environ;

namespace brimvale::platform {
namespace {

using brimvale::testing::TempDir;

// Sets one variable, or unsets it when the value is null, and puts the former state back at scope
// end. Guards on the same name have to end in reverse order, as nested scopes do, or an older
// value would win.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value has to be read before the change below, since the destructor restores from it.
    had_ = GetEnvironment(name, &old_);
    if (value != nullptr) {
      EXPECT_TRUE(SetEnvironment(name, value));
    } else {
      EXPECT_TRUE(UnsetEnvironment(name));
    }
  }
  ~ScopedEnv() {
    if (had_) {
      EXPECT_TRUE(SetEnvironment(name_, old_));
    } else {
      EXPECT_TRUE(UnsetEnvironment(name_));
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests here pass string
  // literals.
  const char* name_;
  // False means the variable was absent, and the destructor then unsets it instead of setting it
  // to an empty string.
  bool had_;
  std::string old_;
};

TEST(EnvironmentTest, XdgDirectoriesAndModulePath) {
  ScopedEnv home("HOME", "/home/player");
  {
    ScopedEnv data("XDG_DATA_HOME", "/data/dir");
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7/");
    // Results end in exactly one slash: "/data/dir" gains one, while "/run/user/7/" keeps the one
    // it has. The unset config variable falls back to a folder under HOME.
    EXPECT_EQ(UserDataDirectory(), "/data/dir/");
    EXPECT_EQ(UserConfigDirectory(), "/home/player/.config/");
    EXPECT_EQ(UserRuntimeDirectory(), "/run/user/7/");
  }
  {
    // Relative values are not base directories.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "run");
    EXPECT_EQ(UserDataDirectory(), "/home/player/.local/share/");
    // Unlike the data folder, the runtime folder has no default under HOME, so an unusable value
    // gives an empty string.
    EXPECT_EQ(UserRuntimeDirectory(), "");
  }
  {
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(TempDirectory(), "/tmp/");
  }
  std::string module = ModulePath();
  EXPECT_EQ(std::filesystem::path(module).filename(), "platform_test");
}

TEST(UniqueHandleTest, ClosesOnceWhenTheLastOwnerGoes) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    UniqueHandle first(fd);
    UniqueHandle second(std::move(first));
    EXPECT_FALSE(first.valid());
    UniqueHandle third;
    third = std::move(second);
    // The descriptor was opened with O_CLOEXEC, so getting exactly that flag back shows the number
    // is still open after three owners.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // moves never close
    EXPECT_TRUE(third.Close());
    EXPECT_FALSE(third.valid());
    EXPECT_TRUE(third.Close());  // nothing held
  }
  // Probes the raw number after the close. This works only while nothing else opens a descriptor
  // in between, because the system hands out the lowest free number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // A failed call's errno survives the clean-up of a handle on the way out.
  {
    UniqueHandle held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Set while the handle is still held: the destructor runs at the closing brace, so the check
    // after it sees what the clean-up left in errno.
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC);
}

TEST(FileTest, CreateUniqueMakesPrivateNewFilesThatKeepTheirModeAndTimes) {
  TempDir dir;
  std::string first = dir.file("settings.tmp-");
  // Both calls start from the same prefix, so only the generated ending can make the names differ.
  std::string second = first;
  File a = File::CreateUnique(&first);
  File b = File::CreateUnique(&second);
  ASSERT_TRUE(a.valid() && b.valid());
  EXPECT_NE(first, second);
  // The argument goes in as a prefix and comes back as the full name, six characters longer.
  EXPECT_EQ(first.size(), dir.file("settings.tmp-").size() + 6);
  unsigned mode = 0;
  ASSERT_TRUE(a.Mode(&mode));
  EXPECT_EQ(mode, 0600u);
  ASSERT_TRUE(a.SetMode(0755) && a.SetTimes(1000000000));
  ASSERT_TRUE(FileMode(first, &mode));
  EXPECT_EQ(mode, 0755u);
  struct stat st;
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  std::string missing = dir.file("no/such/folder/x");
  EXPECT_FALSE(File::CreateUnique(&missing).valid());
  EXPECT_EQ(missing, dir.file("no/such/folder/x"));  // untouched on failure
}

TEST(PagesTest, ComeZeroedAndWritableAndARefusalIsNull) {
  // 196625 bytes: the last 17 lie past a 64 KiB boundary, so the write to the final byte also
  // tests the partly used last page.
  constexpr size_t kSize = 3 * 65536 + 17;  // not a whole number of pages
  auto* pages = static_cast<unsigned char*>(AllocatePages(kSize));
  ASSERT_NE(pages, nullptr);
  size_t nonzero = 0;
  for (size_t i = 0; i < kSize; ++i) nonzero += pages[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  pages[0] = 1;
  pages[kSize - 1] = 2;
  // Pages handed back stay usable; the rest keeps its bytes.
  DiscardPages(pages, 2 * 65536);
  // Only the first 131072 bytes were discarded. What they hold now is not checked, just that they
  // take a new write, while the last byte at 196624 lies outside that range.
  pages[1] = 3;
  EXPECT_EQ(pages[1], 3);
  EXPECT_EQ(pages[kSize - 1], 2);
  FreePages(pages, kSize);
  EXPECT_EQ(AllocatePages(0), nullptr);
  EXPECT_EQ(AllocatePages(~size_t{0} / 2), nullptr);  // more than any address space holds
  FreePages(nullptr, 0);
}

TEST(RandomTest, GuidsAreThirtyTwoLowercaseHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string guid = NewGuidHex();
    ASSERT_EQ(guid.size(), 32u);
    EXPECT_EQ(guid.find_first_not_of("0123456789abcdef"), std::string::npos) << guid;
    // Index 12 is the first digit of the third group in the usual 8-4-4-4-12 layout, which carries
    // the version.
    EXPECT_EQ(guid[12], '4');  // version 4
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Gives each test its own lock directory. The member order matters: env_ reads the path of
// runtime_, so runtime_ is built first and destroyed last.
class NamedLockTest : public ::testing::Test {
 protected:
  TempDir runtime_;
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
};

TEST_F(NamedLockTest, SecondHolderSeesAlreadyExistsUntilReleased) {
  NamedLock first, second;
  ASSERT_EQ(first.Acquire("TessalyLaunchMutex_opt_games"), LockResult::kCreated);
  EXPECT_TRUE(first.held());
  // Both holders live in one process, so the lock must tell them apart by object. Classic fcntl
  // record locks belong to the whole process and would let the second one in.
  EXPECT_EQ(second.Acquire("TessalyLaunchMutex_opt_games"), LockResult::kAlreadyExists);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.error(), EWOULDBLOCK);
  // Another name (another directory) does not block.
  NamedLock other;
  EXPECT_EQ(other.Acquire("TessalyLaunchMutex_srv_games"), LockResult::kCreated);
  EXPECT_TRUE(IsNamedLockHeld("TessalyLaunchMutex_opt_games"));
  first.Release();
  EXPECT_FALSE(IsNamedLockHeld("TessalyLaunchMutex_opt_games"));
  // An object whose earlier attempt failed can be used again once the name is free.
  EXPECT_EQ(second.Acquire("TessalyLaunchMutex_opt_games"), LockResult::kCreated);
  // Testing a lock that nobody ever made creates nothing.
  EXPECT_FALSE(IsNamedLockHeld("TessalyQuarryDownloadMutex"));
  EXPECT_FALSE(std::filesystem::exists(runtime_.file("TessalyQuarryDownloadMutex")));
  // Names that would leave the directory are refused.
  NamedLock bad;
  EXPECT_EQ(bad.Acquire("../escape"), LockResult::kFailed);
  EXPECT_EQ(bad.Acquire(""), LockResult::kFailed);
}

TEST_F(NamedLockTest, LongNamesAreHashed) {
  // A published test value pins the hash itself, because the file name expected below is computed
  // with the same function.
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string dir_part(250, 'd');
  const std::string name = "TessalyLaunchMutex_" + dir_part;
  const std::string file = LockFileName(name);
  // The name is 19 + 250 = 269 bytes, more than the 255 that common Linux file systems allow. The
  // part up to the underscore stays readable and the rest becomes 32 hex digits, 51 characters in
  // all.
  EXPECT_EQ(file, "TessalyLaunchMutex_" + Sha256Hex(dir_part).substr(0, 32));
  EXPECT_EQ(LockFileName(std::string(200, 'x')), std::string(200, 'x'));  // 200 bytes stay
  NamedLock lock;
  ASSERT_EQ(lock.Acquire(name), LockResult::kCreated);
  EXPECT_TRUE(std::filesystem::exists(runtime_.file(file)));
}

TEST_F(NamedLockTest, InheritedDescriptorKeepsTheLockInAChild) {
  NamedLock lock;
  ASSERT_EQ(lock.Acquire("TessalyLaunchMutex_inherit"), LockResult::kCreated);
  EXPECT_NE(::fcntl(static_cast<int>(lock.handle()), F_GETFD) & FD_CLOEXEC, 0);  // not inherited unless asked
  ASSERT_TRUE(lock.SetInheritable(true));
  EXPECT_EQ(::fcntl(static_cast<int>(lock.handle()), F_GETFD) & FD_CLOEXEC, 0);
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  // Long enough to outlast the checks, yet the child ends by itself if the test stops before
  // killing it.
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  lock.Release();
  // Release may give up only the parent's hold: the child's inherited descriptor still refers to
  // the same open file.
  EXPECT_TRUE(IsNamedLockHeld("TessalyLaunchMutex_inherit"));  // the child still holds it
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped by now, so its descriptors are closed and the answer does not depend
  // on timing.
  EXPECT_FALSE(IsNamedLockHeld("TessalyLaunchMutex_inherit"));
}

// A session whose XDG_RUNTIME_DIR cannot hold our lock (gone, not a folder, someone else's)
// takes the fallback as if the variable were not set.
TEST(LockDirectoryTest, UnusableRuntimeDirectoryTakesTheFallback) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const std::string fallback = tmp.dir() + "brimvale-" + std::to_string(::getuid()) + "/";
  tmp.Write("a-file", "x");
  std::filesystem::create_directory(tmp.file("foreign"));
  // Not ours: another owner where we can give it one, else a folder we cannot write.
  const bool root = ::geteuid() == 0;
  // Root passes permission checks, so a read-only folder would still be usable for it; changing
  // the owner, in turn, needs root.
  if (root) {
    ASSERT_EQ(::chown(tmp.file("foreign").c_str(), 65534, 65534), 0);
  } else {
    std::filesystem::permissions(tmp.file("foreign"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  for (const char* runtime : {"missing", "a-file", "foreign"}) {
    ScopedEnv env("XDG_RUNTIME_DIR", tmp.file(runtime).c_str());
    EXPECT_EQ(LockDirectory(), fallback) << runtime;
    EXPECT_EQ(LockDirectoryTried(), fallback) << runtime;
    // Declared inside the loop so that it is released after each round; otherwise the next round
    // would find the same fallback lock already taken.
    NamedLock lock;
    EXPECT_EQ(lock.Acquire("TessalyLaunchMutex_r"), LockResult::kCreated) << runtime;
    EXPECT_TRUE(std::filesystem::exists(fallback + "TessalyLaunchMutex_r")) << runtime;
  }
  if (!root) std::filesystem::permissions(tmp.file("foreign"), std::filesystem::perms::owner_all);
  // A usable one is used.
  std::filesystem::create_directory(tmp.file("run"));
  ScopedEnv env("XDG_RUNTIME_DIR", tmp.file("run").c_str());
  EXPECT_EQ(LockDirectory(), tmp.file("run") + "/");
}

TEST(LockDirectoryTest, FallbackIsAPrivateDirectoryAndALinkIsRefused) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const std::string expected = tmp.dir() + "brimvale-" + std::to_string(::getuid()) + "/";
  EXPECT_EQ(LockDirectory(), expected);
  struct stat st;
  // LockDirectory made the folder as a side effect of the call above. lstat looks at the entry
  // itself, so a link would show up as a link.
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  NamedLock lock;
  EXPECT_EQ(lock.Acquire("TessalyLaunchMutex_x"), LockResult::kCreated);
  lock.Release();

  // Someone put a link where our directory belongs: no lock there.
  std::filesystem::remove_all(expected);
  TempDir elsewhere;
  // The trailing slash is cut off because a link cannot be created under a name that ends in one.
  std::filesystem::create_directory_symlink(elsewhere.path(), expected.substr(0, expected.size() - 1));
  EXPECT_EQ(LockDirectory(), "");
  EXPECT_EQ(lock.Acquire("TessalyLaunchMutex_x"), LockResult::kFailed);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("TessalyLaunchMutex_x")));
}

// What could not be written is remembered per thread with its full path and errno; reads that
// fail are not, and a new thread starts with nothing.
TEST(WriteFailureTest, NamesTheLastFileOrFolderThatCouldNotBeWritten) {
  testing::TempDir dir;
  dir.Write("file", "x");
  testing::ScopedChdir in(dir.path());
  EXPECT_FALSE(File::Open("missing.txt", Access::kRead, Disposition::kOpenExisting).valid());
  EXPECT_EQ(LastWriteFailure().path, "");
  // "file" is a regular file, so nothing can be created below it. The backslash counts as a
  // separator and is recorded as a slash.
  EXPECT_FALSE(File::Open("file\\sub.txt", Access::kReadWrite, Disposition::kCreateAlways).valid());
  EXPECT_EQ(LastWriteFailure().path, dir.file("file/sub.txt"));
  EXPECT_EQ(LastWriteFailure().error, ENOTDIR);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(CreateDirectory(dir.file("file/folder")));
  EXPECT_EQ(LastWriteFailure().path, dir.file("file/folder"));
  EXPECT_FALSE(RenameFile("nothing", "elsewhere"));
  // A failed rename is recorded under its destination, even though here it is the source that does
  // not exist.
  EXPECT_EQ(LastWriteFailure().path, dir.file("elsewhere"));
  EXPECT_EQ(LastWriteFailure().error, ENOENT);
  EXPECT_FALSE(OpenBeneath("file/below.txt", Access::kReadWrite, Disposition::kCreateAlways).valid());
  EXPECT_EQ(LastWriteFailure().path, dir.file("file/below.txt"));
  EXPECT_FALSE(OpenBeneath("absent.txt", Access::kRead, Disposition::kOpenExisting).valid());
  // The failed read in between leaves the earlier record in place.
  EXPECT_EQ(LastWriteFailure().path, dir.file("file/below.txt"));
  std::thread([] { EXPECT_EQ(LastWriteFailure().path, ""); }).join();
}

TEST(SettingsStoreTest, WritesAtomicallyKeepsOtherValuesAndDeletes) {
  TempDir config;
  ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
  const char* key = "Software\\Tessaly\\Brimvale\\Zem";
  // The leading "Software" is dropped, the middle parts become folders and the last part names the
  // .ini file.
  EXPECT_EQ(SettingsFilePath(key), config.dir() + "Tessaly/Brimvale/Zem.ini");
  EXPECT_EQ(SettingsFilePath("Software\\..\\x"), "");

  const std::string path = "/opt/games/Brimvale/";
  const std::string odd = "line1\nline2\\tail=x";
  ASSERT_TRUE(WriteUserSetting(key, "Install Path", &path));
  ASSERT_TRUE(WriteUserSetting(key, "Other", &odd));
  // Line breaks and backslashes are escaped so that each value stays on one line. The "=" inside
  // the value is written as it is, so a reader has to split at the first one.
  EXPECT_EQ(config.Read("Tessaly/Brimvale/Zem.ini"),
            "Install Path=/opt/games/Brimvale/\nOther=line1\\nline2\\\\tail=x\n");
  const std::string moved = "/srv/Brimvale/";
  ASSERT_TRUE(WriteUserSetting(key, "Install Path", &moved));
  std::string value;
  ASSERT_TRUE(ReadUserSetting(key, "Install Path", &value));
  EXPECT_EQ(value, moved);
  ASSERT_TRUE(ReadUserSetting(key, "Other", &value));
  EXPECT_EQ(value, odd);

  EXPECT_TRUE(WriteUserSetting(key, "Install Path", nullptr));
  EXPECT_FALSE(ReadUserSetting(key, "Install Path", &value));
  // Deleting a value that is not there reports false, unlike deleting a file that is already gone.
  EXPECT_FALSE(WriteUserSetting(key, "Install Path", nullptr));  // nothing left to delete
  EXPECT_TRUE(ReadUserSetting(key, "Other", &value));
  // No scratch files stay behind.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(config.path() / "Tessaly/Brimvale"))
    ++entries;
  // The one entry is Zem.ini itself.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace brimvale::platform
