// The Windows platform layer: files with UTF-16 names, the named mutex and its inheritance,
// the registry store, the per-user folders, and the game directory as a boundary.
#include <windows.h>

#include <gtest/gtest.h>

#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>
#include <string>

#include "platform/beneath.h"
#include "platform/environment.h"
#include "platform/event_loop.h"
#include "platform/instance_channel.h"
#include "platform/file.h"
#include "platform/named_lock.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/settings_store.h"
#include "platform/socket.h"
#include "platform/win32.h"
#include "support/temp_dir.h"

namespace brimvale::platform {
namespace {

namespace fs = std::filesystem;
using brimvale::testing::TempDir;

// The platform layer takes UTF-8 while fs::path holds UTF-16 here. Going through path.string()
// would use the active code page and could lose characters.
std::string Utf8Path(const fs::path& path) { return win32::Utf8(path.native()); }

// Reads at most 4096 bytes in one call, enough for the short files here. A failed open or read
// gives a marker text, so a comparison fails with a visible reason instead of looking like an
// empty file.
std::string ReadAll(const std::string& path) {
  File file = File::Open(path, Access::kRead, Disposition::kOpenExisting);
  std::string text(4096, '\0');
  long long n = file.valid() ? file.Read(text.data(), text.size()) : -1;
  return n < 0 ? "<unreadable>" : text.substr(0, static_cast<size_t>(n));
}

// The result of Close counts too, and each step runs only if the one before it succeeded.
bool WriteAll(const std::string& path, const std::string& text) {
  File file = File::Open(path, Access::kWrite, Disposition::kCreateAlways);
  return file.valid() && file.Write(text.data(), text.size()) && file.Close();
}

TEST(FileWin32Test, NamesOutsideAsciiPositionsAndReplacingRenames) {
  TempDir dir;
  const std::string folder = Utf8Path(dir.path()) + "\\D\xC3\xA9p\xC3\xB4t \xE6\xB8\xB8\xE6\x88\x8F";
  ASSERT_TRUE(CreateDirectories(folder + "\\sub/deeper"));
  EXPECT_TRUE(DirectoryExists(folder + "\\sub\\deeper"));
  const std::string name = folder + "\\sub\\\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.pak";
  {
    File file = File::Open(name, Access::kReadWrite, Disposition::kCreateNew);
    ASSERT_TRUE(file.valid()) << errno;
    ASSERT_TRUE(file.Write("0123456789", 10));
    // Turns "0123456789" into "01ab456789", so three bytes from offset 1 are "1ab". The cut to six
    // bytes then leaves "01ab45".
    ASSERT_TRUE(file.WriteAt(2, "ab", 2));
    char piece[4] = {};
    EXPECT_EQ(file.ReadAt(1, piece, 3), 3);
    EXPECT_EQ(std::string(piece, 3), "1ab");
    ASSERT_TRUE(file.Truncate(6));
    uint64_t size = 0;
    ASSERT_TRUE(file.Size(&size));
    EXPECT_EQ(size, 6u);
    EXPECT_TRUE(file.Sync());
  }
  // The name reached the file system as the same UTF-16 name.
  EXPECT_TRUE(fs::exists(fs::path(win32::Wide(name))));
  EXPECT_FALSE(File::Open(name, Access::kWrite, Disposition::kCreateNew).valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(FileExists(name));
  EXPECT_FALSE(FileExists(folder));

  const std::string other = folder + "\\other.pak";
  ASSERT_TRUE(WriteAll(other, "new"));
  ASSERT_TRUE(RenameFile(other, name));  // replaces the existing file
  EXPECT_EQ(ReadAll(name), "new");
  EXPECT_FALSE(PathExists(other));
  EXPECT_TRUE(DeleteFile(name));
  EXPECT_TRUE(DeleteFile(name));  // already gone
  EXPECT_FALSE(File::Open(name, Access::kRead, Disposition::kOpenExisting).valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(File::Open(folder, Access::kRead, Disposition::kOpenExisting).valid());
  // Windows itself answers a plain open of a folder with "access denied", so the layer has to
  // recognise the folder to report this number.
  EXPECT_EQ(errno, EISDIR);

  uint64_t free_bytes = 0;
  ASSERT_TRUE(FreeDiskSpace(folder, &free_bytes));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_EQ(NativePath("data/sub\\file"), "data\\sub\\file");
}

TEST(FileWin32Test, AFailedWriteIsNamedWithItsFullPath) {
  TempDir dir;
  testing::ScopedChdir in(dir.path());
  ASSERT_TRUE(WriteAll("file", "x"));
  EXPECT_FALSE(File::Open("file\\sub.txt", Access::kReadWrite, Disposition::kCreateAlways).valid());
  // The expected text is built from CurrentDirectory, which already ends in a separator, and here
  // the backslash is kept.
  EXPECT_EQ(LastWriteFailure().path, CurrentDirectory() + "file\\sub.txt");
  // The exact number is left open; the test asks only that one was recorded.
  EXPECT_NE(LastWriteFailure().error, 0);
  EXPECT_FALSE(RenameFile("nothing", "elsewhere"));
  // The destination is named, not the missing source.
  EXPECT_EQ(LastWriteFailure().path, CurrentDirectory() + "elsewhere");
  EXPECT_EQ(LastWriteFailure().error, ENOENT);
}

TEST(EnvironmentWin32Test, VariablesModuleAndFolders) {
  const std::string value = "C:\\J\xC3\xA9u\\\xE6\xB8\xB8";
  ASSERT_TRUE(SetEnvironment("BRIMVALE_TEST_VALUE", value));
  std::string read;
  ASSERT_TRUE(GetEnvironment("BRIMVALE_TEST_VALUE", &read));
  EXPECT_EQ(read, value);
  ASSERT_TRUE(UnsetEnvironment("BRIMVALE_TEST_VALUE"));
  // Called without an output string, the function only tells whether the variable exists.
  EXPECT_FALSE(GetEnvironment("BRIMVALE_TEST_VALUE"));

  EXPECT_EQ(fs::path(win32::Wide(ModulePath())).filename(), "platform_win32_test.exe");
  for (const std::string& folder : {UserDataDirectory(), TempDirectory()}) {
    ASSERT_FALSE(folder.empty());
    // Callers append names directly to these folders, so the separator has to be there.
    EXPECT_EQ(folder.back(), '\\') << folder;
    EXPECT_TRUE(DirectoryExists(folder)) << folder;
  }
  // There is no per-user runtime folder here, and callers get an empty string.
  EXPECT_EQ(UserRuntimeDirectory(), "");
}

TEST(RandomWin32Test, GuidsAreVersionFourAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string guid = NewGuidHex();
    ASSERT_EQ(guid.size(), 32u);
    EXPECT_EQ(guid[12], '4');
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The child started by the inheritance test: it holds what it inherited until it is ended.
TEST(NamedLockChild, HoldsTheInheritedHandle) {
  // The variable is set only around the start of the child, so an ordinary run of all tests skips
  // this one instead of sleeping for a minute.
  if (!GetEnvironment("BRIMVALE_TEST_HOLD")) GTEST_SKIP() << "only as the inheritance test's child";
  ::Sleep(60000);
}

TEST(NamedLockWin32Test, ExistsUntilTheLastHandleIncludingAChildsInheritedOneCloses) {
  // Named mutexes are visible to other processes in the session, so a fresh GUID keeps runs side
  // by side from meeting on one name.
  const std::string name = "TessalyLaunchMutex_C:_Games_" + NewGuidHex();
  NamedLock first, second;
  ASSERT_EQ(first.Acquire(name), LockResult::kCreated);
  EXPECT_EQ(second.Acquire(name), LockResult::kAlreadyExists);
  EXPECT_EQ(second.error(), EWOULDBLOCK);
  EXPECT_TRUE(IsNamedLockHeld(name));
  EXPECT_FALSE(IsNamedLockHeld("TessalyQuarryDownloadMutex_" + NewGuidHex()));
  // A backslash in a kernel object name marks a namespace such as Global, so a name containing one
  // is refused.
  EXPECT_EQ(second.Acquire("a\\b"), LockResult::kFailed);  // no namespaces

  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(win32::ToHandle(first.handle()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);  // not inherited unless asked
  // The child receives a copy of the environment when it is created, so this has to come before
  // StartProcess and can be undone right after it.
  ASSERT_TRUE(SetEnvironment("BRIMVALE_TEST_HOLD", "1"));
  ProcessStart start;
  // The test program starts itself again, with a filter that lets only the holding test run.
  start.argv = {ModulePath(), "--gtest_filter=NamedLockChild.*"};
  start.inherited = first.handle();
  ProcessId id = 0;
  ASSERT_EQ(StartProcess(start, &id), 0);
  EXPECT_TRUE(UnsetEnvironment("BRIMVALE_TEST_HOLD"));
  ASSERT_TRUE(::GetHandleInformation(win32::ToHandle(first.handle()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);  // inheritable only while that child was made
  first.Release();
  // A named kernel object lives until its last handle closes, and the child's inherited handle is
  // now the last one.
  EXPECT_TRUE(IsNamedLockHeld(name));  // the child still holds it
  HANDLE child = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  ASSERT_NE(child, nullptr);
  ::TerminateProcess(child, 1);
  ::CloseHandle(child);
  // TerminateProcess returns before the process has ended. Without this wait the child's handle
  // could still be open at the next check.
  ASSERT_TRUE(WaitForProcess(id));
  EXPECT_FALSE(IsNamedLockHeld(name));
  EXPECT_EQ(second.Acquire(name), LockResult::kCreated);
}

// The child of the process tests: writes the arguments it got, one a line, and ends with 7.
TEST(ProcessChild, WritesItsArguments) {
  std::string out;
  if (!GetEnvironment("BRIMVALE_TEST_ARGS_OUT", &out)) GTEST_SKIP() << "only as the process test's child";
  int count = 0;
  // The raw command line is read because it is UTF-16 and still contains the filter option, which
  // gtest takes out of the argument list it is given.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string text;
  // Starts at 2 to leave out the program name and the filter option.
  for (int i = 2; i < count; ++i) text += win32::Utf8(argv[i]) + "\n";
  ::LocalFree(argv);
  WriteAll(out, text);
  // The file is closed by now. A normal gtest run ends with 0 or 1, so a 7 proves that this body
  // ran to its end.
  ExitProcessNow(7);
}

TEST(ProcessWin32Test, ArgumentsArriveAsGivenAndTheExitStatusComesBack) {
  TempDir dir;
  const std::string out = Utf8Path(dir.path()) + "\\args.txt";
  ASSERT_TRUE(SetEnvironment("BRIMVALE_TEST_ARGS_OUT", out));
  ProcessStart start;
  // Windows passes one command line, not a list, so these arguments try the quoting rules: an
  // empty one vanishes unless quoted, a space splits one unless quoted, and a backslash before a
  // quote has to be doubled.
  start.argv = {ModulePath(),
                "--gtest_filter=ProcessChild.*",
                "plain",
                "with space",
                "quote\"inside",
                "trailing\\",
                "back\\\"slash",
                "",
                "\xC3\xA9t\xC3\xA9"};
  start.directory = Utf8Path(dir.path());
  ProcessId id = 0;
  ASSERT_EQ(StartProcess(start, &id), 0);
  EXPECT_TRUE(UnsetEnvironment("BRIMVALE_TEST_ARGS_OUT"));
  int status = -1;
  ASSERT_TRUE(WaitForProcess(id, &status));
  EXPECT_EQ(status, 7);
  EXPECT_FALSE(WaitForProcess(id));  // waited for already
  // The empty argument shows as the blank line before the last one.
  EXPECT_EQ(ReadAll(out),
            "plain\nwith space\nquote\"inside\ntrailing\\\nback\\\"slash\n\n\xC3\xA9t\xC3\xA9\n");

  // A watch reports the status too, on the event loop's thread.
  ASSERT_TRUE(SetEnvironment("BRIMVALE_TEST_ARGS_OUT", out));
  ASSERT_EQ(StartProcess(start, &id), 0);
  EXPECT_TRUE(UnsetEnvironment("BRIMVALE_TEST_ARGS_OUT"));
  int watched = -1;
  const DWORD loop_thread = ::GetCurrentThreadId();
  DWORD called_on = 0;
  WatchProcess(id, [&](int exit_status) {
    watched = exit_status;
    called_on = ::GetCurrentThreadId();
  });
  // Bounded to 3000 passes with 10 ms sleeps, about 30 seconds of idling, so a lost notification
  // fails the checks below instead of hanging the run.
  for (int i = 0; i < 3000 && watched < 0; ++i) {
    if (!RunEventLoopOnce(false)) ::Sleep(10);
  }
  EXPECT_EQ(watched, 7);
  EXPECT_EQ(called_on, loop_thread);
}

TEST(ProcessWin32Test, StartFailuresAreErrorNumbers) {
  ProcessStart missing;
  missing.argv = {"C:\\nonexistent\\brimvale-program.exe"};
  EXPECT_EQ(StartProcess(missing), ENOENT);
  missing.argv = {"brimvale-no-such-program"};
  missing.search_path = true;
  EXPECT_EQ(StartProcess(missing), ENOENT);
  EXPECT_EQ(StartProcess(ProcessStart{}), EINVAL);
  ProcessStart elsewhere;
  // The program exists and only the folder is missing, so the error must come from the folder. If
  // the start did succeed, the filter matches no test and the child would end at once.
  elsewhere.argv = {ModulePath(), "--gtest_filter=None"};
  elsewhere.directory = "C:\\nonexistent\\folder";
  EXPECT_EQ(StartProcess(elsewhere), ENOENT);
  EXPECT_GE(ProcessorCount(), 1u);
}

TEST(EventLoopWin32Test, TimersAndTheWorkQueueRunOnTheLoopsThread) {
  // Static because the queue's functions capture nothing, and because this test never detaches the
  // queue, which may therefore outlive the test's locals.
  static std::atomic<int> queued{0};
  static int dispatched = 0;
  AttachWorkQueue(WorkQueue{[] { return queued > 0; },
                            [] {
                              --queued;
                              ++dispatched;
                            }});
  int ticks = 0;
  // The timer goes on while its function returns true: the results are true at 1 and 2, and false
  // at 3.
  EventSourceId timer = AddTimer(5, [&] { return ++ticks < 3; });  // ends itself after three
  ASSERT_NE(timer, 0u);
  std::thread([] {
    queued = 4;
    WakeEventLoop();
  }).join();
  // The waking thread has already been joined, so its wake-up must be kept until the loop runs.
  // The loop goes on until both sources are done, whichever is slower.
  for (int i = 0; i < 3000 && (ticks < 3 || dispatched < 4); ++i) {
    if (!RunEventLoopOnce(false)) ::Sleep(2);
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(dispatched, 4);
  EXPECT_FALSE(RemoveEventSource(timer));  // it removed itself
}

TEST(InstanceChannelWin32Test, ASecondLauncherAsksTheFirstToShowItself) {
  const std::string address = ActivationAddress("TessalyLaunchMutex_" + NewGuidHex());
  EXPECT_EQ(address.rfind("\\\\.\\pipe\\brimvale-", 0), 0u) << address;
  // Starts as true so that the false below can only have been written by the call.
  bool found = true;
  EXPECT_FALSE(RequestActivation(address, &found));  // nobody listens
  EXPECT_FALSE(found);

  ActivationListener listener;
  int shown = 0;
  ASSERT_TRUE(listener.Start(address, [&] { ++shown; }));
  std::atomic<bool> answered{false};
  // The request waits for an answer that this thread gives by running the event loop, so it needs
  // a thread of its own.
  std::thread asker([&] { answered = RequestActivation(address, &found); });
  for (int i = 0; i < 3000 && shown == 0; ++i) {
    if (!RunEventLoopOnce(false)) ::Sleep(2);
  }
  // The join also makes it safe to read found, which the other thread writes and which is not
  // atomic.
  asker.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(found);
  EXPECT_EQ(shown, 1);
  listener.Stop();
  EXPECT_FALSE(RequestActivation(address, &found));
}

TEST(SocketWin32Test, TimeOutIs10060AndAnInterruptEndsABlockedReceive) {
  Socket a, b;
  ASSERT_TRUE(CreateSocketPair(&a, &b)) << a.error();
  ASSERT_EQ(a.SendAll("ping", 4), SocketResult::kOk);
  char text[8] = {};
  size_t got = 0;
  ASSERT_EQ(b.Receive(text, sizeof text, &got), SocketResult::kOk);
  EXPECT_EQ(std::string(text, got), "ping");

  ASSERT_TRUE(b.SetReceiveTimeout(100));
  EXPECT_EQ(b.Receive(text, sizeof text, &got), SocketResult::kTimedOut);
  EXPECT_EQ(b.error(), 10060);  // WSAETIMEDOUT, what the logs print

  // Zero takes the time limit off again, so only the interrupt can end the next receive.
  ASSERT_TRUE(b.SetReceiveTimeout(0));
  SocketInterrupter interrupter = b.interrupter();
  // The pause gives the main thread time to be blocked in Receive before the interrupt comes.
  std::thread stopper([&] {
    ::Sleep(200);
    interrupter.Interrupt();
  });
  EXPECT_EQ(b.Receive(text, sizeof text, &got), SocketResult::kInterrupted);
  stopper.join();
  EXPECT_EQ(b.Receive(text, sizeof text, &got), SocketResult::kInterrupted);  // and every later call
  b.Close();
  // The interrupter does not keep the socket alive; it can only tell that it is gone.
  EXPECT_TRUE(interrupter.expired());

  std::vector<SocketAddress> addresses;
  ASSERT_EQ(ResolveTcp("localhost", 8089, &addresses), 0);
  // localhost may resolve to an IPv4 or an IPv6 address first, so only the port is checked.
  EXPECT_NE(addresses.front().ToString().find(":8089"), std::string::npos);
  // An IPv6 literal may come in brackets, and the text form puts them back to keep the port apart.
  EXPECT_EQ(ResolveTcp("[::1]", 1, &addresses), 0);
  EXPECT_EQ(addresses.front().ToString(), "[::1]:1");
}

TEST(SettingsStoreWin32Test, RegistryValuesAreWrittenReadAndDeleted) {
  // The test writes to the real registry of the current user, so a GUID in the key keeps it away
  // from stored settings and other runs.
  const std::string key = "Software\\Tessaly\\Brimvale\\Test" + NewGuidHex();
  EXPECT_EQ(SettingsFilePath(key), "HKEY_CURRENT_USER\\" + key);
  EXPECT_EQ(SettingsFilePath("Software\\..\\x"), "");
  const std::string path = "C:\\Games\\Brimvale\\", odd = "line1\nline2\\\xE6\xB8\xB8=x";
  ASSERT_TRUE(WriteUserSetting(key, "Install Path", &path));
  ASSERT_TRUE(WriteUserSetting(key, "Other", &odd));
  std::string value;
  ASSERT_TRUE(ReadUserSetting(key, "Install Path", &value));
  EXPECT_EQ(value, path);
  ASSERT_TRUE(ReadUserSetting(key, "Other", &value));
  EXPECT_EQ(value, odd);
  // The value is a plain string in the hive, as other programs read it.
  wchar_t raw[64] = {};
  // The size is counted in bytes, not characters: 128 for 64 wide characters.
  DWORD bytes = sizeof raw;
  // RRF_RT_REG_SZ makes the call fail for another value type, so success also proves that the type
  // is a plain string.
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, win32::Wide(key).c_str(), L"Install Path", RRF_RT_REG_SZ,
                           nullptr, raw, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(raw), L"C:\\Games\\Brimvale\\");
  EXPECT_TRUE(WriteUserSetting(key, "Install Path", nullptr));
  EXPECT_FALSE(ReadUserSetting(key, "Install Path", &value));
  EXPECT_FALSE(WriteUserSetting(key, "Install Path", nullptr));  // nothing left to delete
  // Deleting one value leaves the key and its other values alone.
  EXPECT_TRUE(ReadUserSetting(key, "Other", &value));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, win32::Wide(key).c_str());
}

}  // namespace
}  // namespace brimvale::platform
