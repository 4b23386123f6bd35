/*
 * Exercises a worker thread object, a self-deleting temporary file and a file writer against the
 * real system. The thread tests let the worker write into an Observed that the test owns, because
 * the worker may delete itself, and poll it with WaitFor. The temporary file tests point the
 * environment at a folder of their own and count its entries, so that a file left behind shows.
 * The writer tests take one object through opening, seeking, closing and failing, and check the
 * stored error after each failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "network/output_file.h"
#include "network/temp_file.h"
#include "network/thread_vel.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "support/temp_dir.h"

namespace brimvale {
namespace {

using namespace std::chrono_literals;
using brimvale::testing::TempDir;

// Polls every millisecond on the calling thread and gives up after about 5 seconds, so a worker
// that never finishes fails the test instead of hanging it. The steady clock keeps a changed
// system time from moving the limit.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records what its thread saw of the object.
struct Observed {
  // Atomic because the worker writes while the test polls. Zero stands for "not yet", which is
  // what the waits below rely on. The object must outlive the worker.
  std::atomic<int> runs{0};
  std::atomic<uint32_t> argument{0};
  std::atomic<uint32_t> id_seen_in_run{0};
  std::atomic<uint32_t> run_thread{0};
  std::atomic<uint32_t> destroyed_on{0};
  std::atomic<bool> handle_seen_in_run{false};
};

class Recorder : public ThreadVel {
 public:
  Recorder(Observed* seen, bool auto_delete) : ThreadVel(auto_delete), seen_(seen) {}
  // Tells a waiting test on which thread the object ended.
  ~Recorder() override { seen_->destroyed_on = platform::CurrentThreadId(); }

 protected:
  uint32_t Run(uint32_t argument) override {
    seen_->argument = argument;
    seen_->id_seen_in_run = thread_id();
    seen_->handle_seen_in_run = started();
    seen_->run_thread = platform::CurrentThreadId();
    // Counted last, so a test that sees runs == 1 also sees the fields stored above.
    ++seen_->runs;
    return argument + 1;
  }

 private:
  Observed* seen_;
};

TEST(ThreadVelTest, SecondStartFailsAlsoAfterTheThreadEnded) {
  Observed seen;
  Recorder worker(&seen, false);
  EXPECT_EQ(worker.thread_id(), 0u);
  ASSERT_TRUE(worker.Start(41));
  EXPECT_FALSE(worker.Start(7));  // still running or just finished
  // The count alone is not enough: it rises inside Run, before the return value exists. The thread
  // id going back to 0 marks the end, and only then is result() read.
  ASSERT_TRUE(WaitFor([&] { return seen.runs == 1 && worker.thread_id() == 0; }));
  EXPECT_EQ(worker.result(), 42u);
  EXPECT_FALSE(worker.Start(7));
  // Gives a second run, if one had been started by mistake, time to show up in the count.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.runs, 1);
  EXPECT_EQ(seen.argument, 41u);
  // Run saw its own id, recorded before it was allowed to start.
  EXPECT_EQ(seen.id_seen_in_run, seen.run_thread);
  EXPECT_TRUE(seen.handle_seen_in_run);
  EXPECT_TRUE(worker.started());
}

TEST(ThreadVelTest, AutoDeleteWorkerDestroysItselfOnItsOwnThread) {
  for (int i = 0; i < 20; ++i) {  // Run returns at once: the race with Start is real
    // A new record for each round, so the wait cannot be satisfied by the worker before. It stays
    // alive until the destructor has written to it.
    Observed seen;
    auto* worker = new Recorder(&seen, true);
    ASSERT_TRUE(worker->Start(1));
    // worker may already be gone here; only seen is ours.
    ASSERT_TRUE(WaitFor([&] { return seen.destroyed_on != 0; }));
    EXPECT_EQ(seen.destroyed_on, seen.run_thread);
    EXPECT_NE(seen.destroyed_on, platform::CurrentThreadId());
    EXPECT_EQ(seen.id_seen_in_run, seen.run_thread);
  }
}

// Sets a variable for one scope and then puts back what was there. had_ keeps an unset variable
// apart from an empty one. Nested objects for the same name unwind in reverse order, which ends at
// the first value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // Copied before the change, because setting the variable may invalidate the pointer getenv
    // returned.
    if (had_) old_ = old;
    EXPECT_TRUE(platform::SetEnvironment(name, value));
  }
  ~ScopedEnv() {
    if (had_) {
      EXPECT_TRUE(platform::SetEnvironment(name_, old_));
    } else {
      EXPECT_TRUE(platform::UnsetEnvironment(name_));
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass constants.
  const char* name_;
  bool had_;
  std::string old_;
};

size_t CountEntries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The variable that names the temporary directory.
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

TEST(TempFileTest, CreatesAnEmptyUniqueFileAndDeletesIt) {
  TempDir dir;
  ScopedEnv tmp(kTempVariable, dir.path().string());
  std::string first_path;
  {
    TempFile first, second;
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Copied out because the object is gone when the deletion is checked.
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(TempFile::TempDirectory(), dir.path().string() + platform::kPathSeparators[0]);
    EXPECT_EQ(first.path().rfind(TempFile::TempDirectory() + "rvel", 0), 0u) << first.path();
    EXPECT_TRUE(std::filesystem::is_regular_file(first.path()));
    EXPECT_EQ(std::filesystem::file_size(first.path()), 0u);
    EXPECT_EQ(CountEntries(dir.path()), 2u);
  }
  EXPECT_FALSE(std::filesystem::exists(first_path));
  EXPECT_EQ(CountEntries(dir.path()), 0u);
}

TEST(TempFileTest, TooLongDirectoryGivesAnEmptyObjectAndNoFile) {
#ifdef _WIN32
  GTEST_SKIP() << "std::filesystem makes no folder past MAX_PATH here";
#endif
  TempDir root;
  // A real, writable directory whose path (with its "/") needs more than 260 characters.
  std::filesystem::path deep = root.path();
  while (deep.string().size() < 262) deep /= std::string(40, 'd');
  // Each turn of the loop adds 41 characters: a root of 30 grows to 235 after five turns and 276
  // after six. Each folder name stays short, so only the length of the whole path is at issue.
  std::filesystem::create_directories(deep);
  ScopedEnv tmp("TMPDIR", deep.string());
  {
    TempFile file;
    EXPECT_TRUE(file.empty());
    EXPECT_EQ(file.error(), ENAMETOOLONG);
  }  // destroying an empty one does nothing
  EXPECT_EQ(CountEntries(deep), 0u);

  // A missing directory: empty as well, with the system's reason.
  ScopedEnv missing("TMPDIR", root.file("no-such-dir"));
  TempFile none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.error(), ENOENT);
}

TEST(OutputFileTest, ClosedObjectFailsWithInvalidHandle) {
  OutputFile file;
  // Starts at 99 so that the reset to 0 on failure can be seen.
  size_t written = 99;
  EXPECT_FALSE(file.Write("x", 1, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(file.LastError(), kErrorInvalidHandle);
  EXPECT_FALSE(file.Seek(0, platform::Whence::kBegin));
  EXPECT_EQ(file.LastError(), 6);
  // Closing an object that holds no file counts as success.
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.is_open());
}

TEST(OutputFileTest, DispositionsSeekAndReopen) {
  TempDir dir;
  const std::string path = dir.file("list.xml");
  OutputFile file;
  file.Open(path, OutputFile::kCreateAlways);
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(file.path(), path);
  size_t written = 0;
  ASSERT_TRUE(file.Write("hello world", 11, &written));
  EXPECT_EQ(written, 11u);

  // Open on an open object closes the old file first; OPEN_ALWAYS keeps the content.
  file.Open(path, OutputFile::kOpenAlways);
  ASSERT_TRUE(file.is_open());
  uint64_t position = 0;
  ASSERT_TRUE(file.Seek(0, platform::Whence::kEnd, &position));
  EXPECT_EQ(position, 11u);
  // 11 - 5 = 6 is where "world" begins, so the write replaces those five bytes in place and the
  // length stays 11.
  ASSERT_TRUE(file.Seek(-5, platform::Whence::kCurrent, &position));
  EXPECT_EQ(position, 6u);
  ASSERT_TRUE(file.Write("WORLD", 5));
  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(file.path().empty());
  EXPECT_EQ(dir.Read("list.xml"), "hello WORLD");

  // CREATE_ALWAYS truncates.
  file.Open(path, OutputFile::kCreateAlways);
  ASSERT_TRUE(file.is_open());
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(dir.Read("list.xml"), "");

  // A failed open leaves the object closed with the reason.
  file.Open(dir.file("missing/dir/file"), OutputFile::kCreateAlways);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.LastError(), ENOENT);
  // The failed write replaces the stored ENOENT, so the reason for a failed open has to be read
  // before the next call.
  EXPECT_FALSE(file.Write("x", 1));
  EXPECT_EQ(file.LastError(), kErrorInvalidHandle);

#ifndef _WIN32
  // A link put in place of a download is never written through (reparse points:
  // platform_win32_test).
  TempDir outside;
  outside.Write("target", "outside");
  std::filesystem::create_symlink(outside.file("target"), dir.file("download"));
  // This disposition keeps an existing file, so following the link would open the outside file for
  // writing. ELOOP is the system's answer when a link is refused at open.
  file.Open(dir.file("download"), OutputFile::kOpenAlways);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.LastError(), ELOOP);
  EXPECT_EQ(outside.Read("target"), "outside");
#endif
}

}  // namespace
}  // namespace brimvale
