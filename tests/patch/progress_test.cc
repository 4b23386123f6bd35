#include "patch/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/repository.h"
#include "support/temp_dir.h"

namespace brimvale::patch {
namespace {

using testing::ScopedChdir;
using testing::TempDir;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_patch_log_for_testing();
    Reset();
  }
  void TearDown() override { reset_session_state(); }
  // The progress as a new session has it, bound to this test's record.
  void Reset() {
    reset_session_state();
    bind_progress_client(&client_);
  }
  PatchClient client_;
  TempDir dir_;
  ScopedChdir chdir_{dir_.path()};
};

// One poll: what the fetched count is at that moment and what the figure and bytes must be.
struct Poll {
  uint32_t fetched;
  uint32_t percent;
  uint32_t shown;
};

TEST_F(ProgressTest, DownloadPhaseFollowsTheFetchedCountAndCreepsBetweenChanges) {
  client_.bytes_to_fetch = 1000000;
  restore_progress();  // no progress file: T = bytes to fetch, B = 0
  set_phase(kPhaseDownloading);
  // The figure follows the estimate E; the bytes shown are the bytes received.
  const std::vector<Poll> polls = {
      {0, 0, 0},             // no change: E moves by step / 2 (8,192)
      {0, 1, 0},             // 16,384 / 10,000
      {100000, 9, 100000},   // R = 90,000; E was below
      {100000, 9, 100000},   // creeping again: 98,192
      {110000, 9, 110000},   // R = 99,000 > E: raised, the step stays
      {110000, 10, 110000},  // 107,192
      {110001, 10, 110001},  // R = 99,000 < E: the step halves to 8,192
      {110001, 11, 110001},  // + 4,096
      {999999, 89, 999999},  // R = 99,999 x 9
      {999999, 90, 999999},  // capped at 90 while fetching
      {999999, 90, 999999},
      {999999, 90, 999999},  // E / (T / 100) is 91 by now
  };
  for (size_t i = 0; i < polls.size(); ++i) {
    client_.bytes_fetched = polls[i].fetched;
    uint32_t bytes = 0;
    EXPECT_EQ(get_progress(&bytes), polls[i].percent) << "poll " << i;
    EXPECT_EQ(bytes, polls[i].shown) << "poll " << i;
  }
}

TEST_F(ProgressTest, StepNeverFallsBelow1024) {
  client_.bytes_to_fetch = 100000000;
  restore_progress();
  set_phase(kPhaseDownloading);
  client_.bytes_fetched = 0;
  for (int i = 0; i < 20; ++i) get_progress(nullptr);  // E runs ahead of the real count
  for (uint32_t f = 1; f < 10; ++f) {
    client_.bytes_fetched = f;
    get_progress(nullptr);
  }
  EXPECT_EQ(progress_snapshot().step, 1024u);
}

TEST_F(ProgressTest, OtherPhases) {
  uint32_t bytes = 77;
  // Idle and the unused phase 5 report 0 and leave the bytes alone.
  EXPECT_EQ(get_progress(&bytes), 0u);
  set_phase(5);
  EXPECT_EQ(get_progress(&bytes), 0u);
  EXPECT_EQ(bytes, 77u);

  // Phase 2 rises by one per poll and stops at 99.
  set_phase(kPhaseUpgrading);
  for (uint32_t i = 1; i <= 99; ++i) ASSERT_EQ(get_progress(nullptr), i);
  EXPECT_EQ(get_progress(nullptr), 99u);

  // Phase 1 uses the compaction counters; the figure never exceeds 100 although the total is
  // capped at 800 MiB and the done count is not.
  set_phase(kPhaseReorganising);
  client_.compaction_total = 838860800;
  client_.compaction_done = 0;
  EXPECT_EQ(get_progress(nullptr), 0u);
  client_.compaction_done = 419430400;
  EXPECT_EQ(get_progress(nullptr), 50u);
  client_.compaction_done = 2000000000;
  EXPECT_EQ(get_progress(nullptr), 100u);
  client_.compaction_total = 99;  // total / 100 is 0
  EXPECT_EQ(get_progress(nullptr), 0u);
  EXPECT_EQ(bytes, 77u);

  // Phase 4 adds speed / 2 per poll, capped at 99.
  Reset();
  client_.bytes_to_fetch = 100000;
  restore_progress();
  set_progress_speed(20000);
  set_phase(kPhaseLastBatch);
  EXPECT_EQ(get_progress(&bytes), 10u);
  EXPECT_EQ(bytes, 0u);  // nothing received yet, whatever the estimate
  for (int i = 0; i < 20; ++i) get_progress(&bytes);
  EXPECT_EQ(get_progress(&bytes), 99u);
  EXPECT_EQ(progress_snapshot().estimate, 100000u);  // E stops at T

  set_phase(kPhaseFinished);
  EXPECT_EQ(get_progress(&bytes), 100u);
  EXPECT_EQ(bytes, progress_snapshot().shown);
}

TEST_F(ProgressTest, TotalsBelow100BytesGiveZero) {
  for (uint32_t phase : {kPhaseDownloading, kPhaseLastBatch}) {
    Reset();
    client_.bytes_to_fetch = 99;
    restore_progress();
    set_progress_speed(1000);
    set_phase(phase);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get_progress(nullptr), 0u) << phase;
  }
  Reset();
  client_.bytes_to_fetch = 0;
  restore_progress();
  set_phase(kPhaseDownloading);
  EXPECT_EQ(get_progress(nullptr), 0u);
}

TEST_F(ProgressTest, FileContinuesTheFigureOfAnEarlierRun) {
  client_.header.version = 0x06020007;
  client_.bytes_to_fetch = 1000000;
  restore_progress();
  set_phase(kPhaseDownloading);
  client_.bytes_fetched = 555555;  // R = 499,995
  get_progress(nullptr);
  write_download_progess_file();  // its own poll adds step / 2: E = 508,187 (50 %)
  EXPECT_EQ(dir_.Read(kProgressFileName), "0x06020007,50,1000000,508187,555555\n");

  // A later run: 400,000 bytes still to fetch.
  dir_.Write(kProgressFileName, "0x06020007,50,1000000,500000,500000\n");
  Reset();
  client_.bytes_to_fetch = 400000;
  client_.bytes_fetched = 0;
  restore_progress();
  ProgressSnapshot s = progress_snapshot();
  EXPECT_EQ(s.base, 600000u);
  EXPECT_EQ(s.total, 1000000u);
  EXPECT_EQ(s.estimate, 500000u);
  EXPECT_EQ(s.shown, 600000u);  // what the earlier runs received
  set_phase(kPhaseDownloading);
  EXPECT_EQ(get_progress(nullptr), 50u);  // near 50 %, not 0
  client_.bytes_fetched = 1;
  uint32_t bytes = 0;
  EXPECT_EQ(get_progress(&bytes), 54u);  // R = (600,000 + 1) / 10 x 9
  EXPECT_EQ(bytes, 600001u);
}

// A stop ends the phase at 6 (100 %); the file keeps the figure shown before it, without a poll,
// and a later run continues from there.
TEST_F(ProgressTest, FigureWrittenAtAStopIsTheOneShownAndContinues) {
  client_.header.version = 0x06020007;
  client_.bytes_to_fetch = 1000000;
  restore_progress();
  set_phase(kPhaseDownloading);
  client_.bytes_fetched = 555555;
  EXPECT_EQ(get_progress(nullptr), 49u);  // E = 499,995
  set_phase(kPhaseFinished);              // the stopped session's end
  write_download_progess_figure(49);
  EXPECT_EQ(dir_.Read(kProgressFileName), "0x06020007,49,1000000,499995,555555\n");

  Reset();
  client_.bytes_to_fetch = 444445;
  client_.bytes_fetched = 0;
  restore_progress();
  set_phase(kPhaseDownloading);
  EXPECT_EQ(get_progress(nullptr), 50u);  // from 49 on, not from 0
  for (uint32_t phase : {kPhaseIdle, kPhaseReorganising, kPhaseUpgrading}) {
    dir_.Write(kProgressFileName, "kept\n");
    set_phase(phase);
    write_download_progess_figure(30);
    EXPECT_EQ(dir_.Read(kProgressFileName), "kept\n") << phase;
  }
}

// A download that ends shows every byte it received: a large one whose last bytes came after the
// last poll, a small one that was over before the first, one that continued an earlier run.
TEST_F(ProgressTest, FinishedDownloadShowsEveryByteReceived) {
  const struct {
    const char* what;
    const char* file;  // the progress file before the run
    uint32_t to_fetch;
    uint32_t fetched_at_poll;  // kNone: no poll before the end
    uint32_t total;
  } cases[] = {
      {"large, polled at 40 %", "", 70000000, 28000000, 70000000},
      {"small, never polled", "", 5000, kNone, 5000},
      {"continued from an earlier run", "0x06020007,50,1000000,500000,500000\n", 400000, 100000, 1000000},
  };
  for (const auto& c : cases) {
    dir_.Write(kProgressFileName, c.file);
    Reset();
    client_.header.version = 0x06020007;
    client_.bytes_to_fetch = c.to_fetch;
    client_.bytes_fetched = 0;
    restore_progress();
    set_phase(kPhaseDownloading);
    if (c.fetched_at_poll != kNone) {
      client_.bytes_fetched = c.fetched_at_poll;
      get_progress(nullptr);
    }
    client_.bytes_fetched = c.to_fetch;
    set_phase(kPhaseFinished);
    uint32_t bytes = 0;
    EXPECT_EQ(get_progress(&bytes), 100u) << c.what;
    EXPECT_EQ(bytes, c.total) << c.what;
    write_download_progess_file();
    ProgressRecord record;
    ASSERT_EQ(read_download_progess_file(&record), 0) << c.what;
    EXPECT_EQ(record.percent, 100u) << c.what;
    EXPECT_EQ(record.shown, record.total) << c.what;
  }
  // A session that fails while it only counts what to fetch shows what earlier runs received.
  Reset();
  client_.bytes_fetched = kNone;
  set_phase(kPhaseFinished);
  uint32_t bytes = 7;
  get_progress(&bytes);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(ProgressTest, StaleOrForeignFilesRestoreNothing) {
  client_.header.version = 0x06020007;
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"0x06020007,0,1000000,0,0\n", "percentage 0"},
      {"0x06020007,100,1000000,1000000,1000000\n", "percentage 100"},
      {"0x06020006,50,1000000,500000,500000\n", "another version"},
      {"0x06020007,50,300000,150000,150000\n", "total below the bytes to fetch"},
      {"0x06020007,50,1000000,500000\n", "four fields"},
      {"garbage\n", "no fields"},
  };
  for (const auto& c : cases) {
    dir_.Write(kProgressFileName, c.line);
    Reset();
    client_.bytes_to_fetch = 400000;
    restore_progress();
    ProgressSnapshot s = progress_snapshot();
    EXPECT_EQ(s.total, 400000u) << c.why;
    EXPECT_EQ(s.base, 0u) << c.why;
    EXPECT_EQ(s.estimate, 0u) << c.why;
  }
}

TEST_F(ProgressTest, FileIsWrittenOnlyWhileDownloadingOrFinished) {
  ProgressRecord record;
  EXPECT_EQ(read_download_progess_file(&record), -1);  // missing, logged at level 29
  for (uint32_t phase : {kPhaseIdle, kPhaseReorganising, kPhaseUpgrading}) {
    set_phase(phase);
    write_download_progess_file();
    EXPECT_FALSE(platform::FileExists(kProgressFileName)) << phase;
  }
  set_phase(kPhaseFinished);
  write_download_progess_file();
  ASSERT_EQ(read_download_progess_file(&record), 0);
  EXPECT_EQ(record.percent, 100u);
}

}  // namespace
}  // namespace brimvale::patch
