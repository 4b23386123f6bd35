// The progress figure that the controller polls while a session runs, and the small progress
// file that lets the figure continue across launcher runs.
//
// Thread-safety: the session thread sets the phase, the speed and the bound repository's
// counters; the user-interface thread polls get_progress and writes the progress file. Every
// value is one atomic word; E, S, L and the step change only inside get_progress.
#pragma once

#include <cstdint>

namespace brimvale::patch {

struct PatchClient;

inline constexpr const char* kProgressFileName = "tessaly_download_progress.txt";

// Phases of a session (5 is never used).
inline constexpr uint32_t kPhaseIdle = 0;
inline constexpr uint32_t kPhaseReorganising = 1;
inline constexpr uint32_t kPhaseUpgrading = 2;
inline constexpr uint32_t kPhaseDownloading = 3;
inline constexpr uint32_t kPhaseLastBatch = 4;
inline constexpr uint32_t kPhaseFinished = 6;

// One line of the progress file.
struct ProgressRecord {
  uint32_t version = 0;
  uint32_t percent = 0;
  uint32_t total = 0;
  uint32_t estimate = 0;
  uint32_t shown = 0;
};

// The repository whose counters drive phases 1 and 3 and whose version goes into the progress
// file: the installed one after reset_session_state (engine_state.h); tests bind their own,
// null unbinds.
void bind_progress_client(const PatchClient* client);

void set_phase(uint32_t phase);
// Bytes per second measured by the download walk; drives phase 4.
void set_progress_speed(uint32_t bytes_per_second);

// The percentage (0 to 100) for the current phase. In phases 3, 4 and 6 *bytes (when given)
// receives the shown bytes S: the bytes received, those of earlier runs (B) included. Advances
// the estimate: meant to be called every 500 ms.
uint32_t get_progress(uint32_t* bytes);

// At the start of the download phase: continues from the progress file when it belongs to
// this version and run, else starts from the bound repository's bytes to fetch.
void restore_progress();

// Writes the progress file (in the current directory) in phases 3, 4 and 6; otherwise nothing.
void write_download_progess_file();
// The same with `percent`, the figure the player was shown last, instead of a poll: a stop or a
// failure ends the phase at 6, whose 100 % a later run would ignore and start again from 0.
void write_download_progess_figure(uint32_t percent);
// 0 when all five fields were read, -1 otherwise.
[[nodiscard]] int read_download_progess_file(ProgressRecord* record);

// The whole state, for tests and the engine's command line.
struct ProgressSnapshot {
  uint32_t phase, total, base, estimate, shown, last_fetched, step, upgrade_percent, speed;
};
ProgressSnapshot progress_snapshot();

}  // namespace brimvale::patch
