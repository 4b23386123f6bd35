// The progress file that carries the figure across launcher runs. Input: the bytes the bound
// repository still has to fetch (4 bytes), its version (4), the download speed (4), then the
// file's text. The file is restored, polled through the download phases and written back.
#include <unistd.h>

#include <cstdlib>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "fuzz/input_file.h"
#include "patch/engine_state.h"
#include "patch/format.h"
#include "patch/progress.h"
#include "patch/repository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale::patch;
  if (size < 12) return 0;
  // The engine keeps the file in the current directory: the scratch folder for this run only,
  // so the fuzzer's own relative paths stay valid.
  char previous[PATH_MAX];
  if (!::getcwd(previous, sizeof previous) || ::chdir(brimvale::fuzz::ScratchDir().c_str()) != 0)
    std::abort();
  brimvale::fuzz::WriteInput(kProgressFileName, data + 12, size - 12);

  reset_session_state();
  PatchClient client;
  client.bytes_to_fetch = Load32(data);
  client.header.version = Load32(data + 4);
  bind_progress_client(&client);
  set_phase(kPhaseDownloading);
  restore_progress();
  uint32_t bytes = 0, shown = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    client.bytes_fetched = i * (client.bytes_to_fetch / 8);
    if (get_progress(&bytes) > 90 || bytes < shown) __builtin_trap();
    shown = bytes;
  }
  set_phase(kPhaseLastBatch);
  set_progress_speed(Load32(data + 8));
  for (int i = 0; i < 4; ++i) {
    if (get_progress(&bytes) > 99 || bytes < shown) __builtin_trap();
    shown = bytes;
  }
  // What was written reads back with the repository's version.
  write_download_progess_file();
  ProgressRecord record;
  if (read_download_progess_file(&record) != 0 || record.version != client.header.version ||
      record.percent > 99) {
    __builtin_trap();
  }
  bind_progress_client(nullptr);
  if (::chdir(previous) != 0) std::abort();
  return 0;
}
