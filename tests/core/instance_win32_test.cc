// One launcher per installation directory on Windows: the named mutex, its handle published
// for the game, and the second launcher's request over the local pipe to show the first.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/instance.h"
#include "core/journal.h"
#include "core/patch_log.h"
#include "platform/event_loop.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

class FakeWindow : public InstanceWindow {
 public:
  void ShowError(const std::string& text) override { errors += text + "|"; }
  void Activate() override { ++activations; }
  std::string errors;
  int activations = 0;
};

// Runs f on another thread (a second launcher) while this thread runs the main context.
template <typename F>
auto WhileRunningMainContext(F f) {
  std::atomic<bool> done{false};
  decltype(f()) result{};
  std::thread other([&] {
    result = f();
    done = true;
    platform::WakeEventLoop();
  });
  while (!done) platform::RunEventLoopOnce(true);
  other.join();
  while (platform::RunEventLoopOnce(false)) {
  }
  return result;
}

// The patch log in a temporary current directory; the names from a directory of its own, so
// no other test's mutex is in the way.
class InstanceWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    chdir_ = std::make_unique<testing::ScopedChdir>(cwd_.path());
    reset_patch_log_for_testing();
    create_patch_log();
    ClearJournalForTesting();
    names_ = MakeInstanceNames(cwd_.file("one\\BrimvaleLauncher.exe"));
  }
  void TearDown() override { reset_patch_log_for_testing(); }

  std::string PatchLog() const { return cwd_.Read("launcher.log"); }

  testing::TempDir cwd_;
  std::unique_ptr<testing::ScopedChdir> chdir_;
  InstanceNames names_;
};

TEST_F(InstanceWin32, FirstTakesTheMutexSecondFindsItOtherDirectoryRunsBeside) {
  platform::NamedLock first;
  int error = -1;
  EXPECT_EQ(check_multiple_clients(names_, &first, &error), kInstanceNew);
  ASSERT_TRUE(first.held());
  EXPECT_EQ(error, 0);
  // The handle is published for children as "0x%x" and is not inherited until the game starts.
  char expected[32];
  std::snprintf(expected, sizeof(expected), "0x%x", static_cast<unsigned>(first.handle()));
  const char* published = std::getenv(names_.env_var.c_str());
  ASSERT_NE(published, nullptr);
  EXPECT_STREQ(published, expected);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(first.handle()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  platform::NamedLock second;
  EXPECT_EQ(check_multiple_clients(names_, &second, &error), kInstanceExists);
  EXPECT_FALSE(second.held());

  platform::NamedLock elsewhere;
  EXPECT_EQ(
      check_multiple_clients(MakeInstanceNames(cwd_.file("two\\BrimvaleLauncher.exe")), &elsewhere, &error),
      kInstanceNew);
  EXPECT_TRUE(elsewhere.held());
  EXPECT_NE(PatchLog().find(", mutex :" + names_.lock + " is already exist\n"), std::string::npos)
      << PatchLog();

  // Closed, the mutex is gone and can be made again.
  first.Release();
  EXPECT_EQ(check_multiple_clients(names_, &second, &error), kInstanceNew);
  EXPECT_TRUE(second.held());
}

TEST_F(InstanceWin32, DownloaderMutexGivesTwoAndOurMutexIsKept) {
  platform::NamedLock downloader;
  ASSERT_EQ(downloader.Acquire(kDownloaderLockName), platform::LockResult::kCreated);
  platform::NamedLock ours;
  int error = 0;
  EXPECT_EQ(check_multiple_clients(names_, &ours, &error), kInstanceDownloader);
  EXPECT_TRUE(ours.held());
  downloader.Release();
  ours.Release();
  EXPECT_EQ(check_multiple_clients(names_, &ours, &error), kInstanceNew);
}

TEST_F(InstanceWin32, SecondLauncherShowsTheFirstAndEnds) {
  FakeWindow first_window;
  SingleInstance first;
  EXPECT_EQ(EnsureSingleInstance(names_, &first_window, &first), kInstanceNew);
  ASSERT_TRUE(first.held());
  EXPECT_EQ(InstanceLockHandle(), first.lock_handle());

  FakeWindow second_window;
  SingleInstance second;
  const int result =
      WhileRunningMainContext([&] { return EnsureSingleInstance(names_, &second_window, &second); });
  EXPECT_EQ(result, kInstanceExists);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(first_window.activations, 1);
  EXPECT_EQ(second_window.activations, 0);
  EXPECT_EQ(second_window.errors, "");
  EXPECT_EQ(JournalText(), "Same process already exist !\r\nActive it !\r\n");

  first.Release();
  EXPECT_EQ(InstanceLockHandle(), platform::kNoHandle);
  // With nobody listening, a later launcher runs on its own.
  FakeWindow third_window;
  SingleInstance third;
  EXPECT_EQ(EnsureSingleInstance(names_, &third_window, &third), kInstanceNew);
  EXPECT_TRUE(third.held());
}

}  // namespace
}  // namespace brimvale
