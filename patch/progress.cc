#include "patch/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/patch_log.h"
#include "patch/engine_state.h"
#include "patch/format.h"
#include "patch/repository.h"
#include "platform/beneath.h"

namespace brimvale::patch {
namespace {

constexpr uint32_t kSmallestStep = 1024;

ProgressState& State() { return engine_state().session.progress; }

// Divides by a hundredth of the total, so no product can overflow. The unit is rounded down, which
// can push the quotient past 100: with total 1,050 and done 1,045 the unit is 10 and 104 is cut to
// 100. A total below 100 gives 0.
uint32_t Percent(uint64_t done, uint32_t total) {
  uint32_t unit = total / 100;
  if (unit == 0) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(done / unit, 100));
}

uint32_t AddCapped(uint32_t value, uint32_t add, uint32_t cap) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{value} + add, cap));
}

// The progress file, opened below the game directory without following links.
platform::File OpenGameFile(platform::Access access, platform::Disposition disposition) {
  return platform::OpenBeneath(kProgressFileName, access, disposition);
}

// The bytes fetched by this session; none while the download walk only counts.
uint32_t Fetched(const PatchClient* client) {
  const uint32_t fetched = client ? client->bytes_fetched.load() : 0;
  return fetched == kNone ? 0 : fetched;
}

// The estimate E drives the figure; it creeps between changes of the fetched count so the bar
// keeps moving, and stays below the real count's share until the end.
uint32_t DownloadingPercent(ProgressState& s, const PatchClient* client) {
  uint32_t total = s.total;
  if (total == 0) return 0;
  uint32_t fetched = Fetched(client);
  uint32_t estimate = s.estimate;
  if (fetched == s.last) {
    estimate = AddCapped(estimate, s.step / 2, total);
  } else {
    uint32_t real =
        static_cast<uint32_t>(std::min<uint64_t>((uint64_t{s.base} + fetched) / 10 * 9, 0xFFFFFFFFu));
    estimate = std::max(estimate, real);
    if (estimate > real) s.step = std::max(s.step / 2, kSmallestStep);
    s.last = fetched;
  }
  s.estimate = estimate;
  return std::min(Percent(estimate, total), 90u);
}

uint32_t LastBatchPercent(ProgressState& s) {
  uint32_t total = s.total;
  if (total == 0) return 0;
  s.estimate = AddCapped(s.estimate, s.speed / 2, total);
  return std::min(Percent(s.estimate, total), 99u);
}

}  // namespace

void bind_progress_client(const PatchClient* client) { State().client = client; }

void set_phase(uint32_t phase) { State().phase = phase; }

void set_progress_speed(uint32_t bytes_per_second) { State().speed = bytes_per_second; }

uint32_t get_progress(uint32_t* bytes) {
  ProgressState& s = State();
  const PatchClient* client = s.client;
  uint32_t percent = 0;
  switch (s.phase.load()) {
    case kPhaseReorganising: {
      uint32_t total = client ? client->compaction_total.load() : 0;
      uint32_t done = client ? client->compaction_done.load() : 0;
      // The total is capped at 800 MiB while the done count is not: keep the figure at 100.
      percent = (total != 0 && done != 0) ? Percent(done, total) : 0;
      break;
    }
    case kPhaseUpgrading:
      s.upgrade_percent = std::min(s.upgrade_percent + 1, 99u);
      percent = s.upgrade_percent;
      break;
    case kPhaseDownloading: percent = DownloadingPercent(s, client); break;
    case kPhaseLastBatch: percent = LastBatchPercent(s); break;
    case kPhaseFinished: percent = 100; break;
    default: return 0;
  }
  uint32_t phase = s.phase;
  if (phase == kPhaseDownloading || phase == kPhaseLastBatch || phase == kPhaseFinished) {
    // The bytes shown are the bytes received: the earlier runs' (B) and this one's, never an
    // estimate, so a finished download shows its whole total.
    s.shown = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.base} + Fetched(client), 0xFFFFFFFFu));
    if (bytes) *bytes = s.shown;
  }
  return percent;
}

void restore_progress() {
  ProgressState& s = State();
  const PatchClient* client = s.client;
  uint32_t to_fetch = client ? client->bytes_to_fetch.load() : 0;
  uint32_t version = client ? client->header.version : 0;
  ProgressRecord record;
  if (read_download_progess_file(&record) == 0 && record.version == version && record.total >= to_fetch &&
      record.percent >= 1 && record.percent <= 99) {
    s.estimate = record.estimate;
    s.base = record.total - to_fetch;
    s.total = record.total;
  } else {
    s.total = to_fetch;
    s.base = 0;
  }
  s.shown = s.base.load();  // what earlier runs received
}

namespace {

// percent null: poll for it.
void WriteProgressLine(const uint32_t* percent_shown) {
  ProgressState& s = State();
  uint32_t phase = s.phase;
  if (phase != kPhaseDownloading && phase != kPhaseLastBatch && phase != kPhaseFinished) return;
  const PatchClient* client = s.client;
  uint32_t version = client ? client->header.version : 0;
  platform::File file = OpenGameFile(platform::Access::kWrite, platform::Disposition::kCreateAlways);
  if (!file.valid()) {
    patch_log(kPatchLogProgressFile, 0, "%s:%d,can't open file %s\n", __func__, __LINE__, kProgressFileName);
    return;
  }
  // A poll advances the estimate like the controller's.
  uint32_t percent = percent_shown ? *percent_shown : get_progress(nullptr);
  char line[96];
  int length = std::snprintf(line, sizeof line, "0x%08x,%u,%u,%u,%u\n", version, percent, s.total.load(),
                             s.estimate.load(), s.shown.load());
  if (!file.Write(line, static_cast<size_t>(length)))
    patch_log(kPatchLogProgressFile, 0, "%s:%d,can't write file %s\n", __func__, __LINE__, kProgressFileName);
}

}  // namespace

void write_download_progess_file() { WriteProgressLine(nullptr); }

void write_download_progess_figure(uint32_t percent) { WriteProgressLine(&percent); }

int read_download_progess_file(ProgressRecord* record) {
  platform::File file = OpenGameFile(platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) {
    patch_log(kPatchLogProgressFile, 0, "%s:%d,Could not find file %s\n", __func__, __LINE__,
              kProgressFileName);
    return -1;
  }
  // The line's five numbers fit in far fewer bytes; whatever follows them is never read.
  char text[128] = {};
  long long got = file.Read(text, sizeof text - 1);
  file.Close();
  if (got < 0) return -1;
  ProgressRecord read;
  int fields = std::sscanf(text, "0x%x,%u,%u,%u,%u", &read.version, &read.percent, &read.total,
                           &read.estimate, &read.shown);
  if (fields != 5) return -1;
  *record = read;
  return 0;
}

ProgressSnapshot progress_snapshot() {
  ProgressState& s = State();
  return {s.phase, s.total, s.base, s.estimate, s.shown, s.last, s.step, s.upgrade_percent, s.speed};
}

}  // namespace brimvale::patch
