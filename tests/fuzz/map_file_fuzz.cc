// main.map as it is read back from disk after any kill: the fuzzer's bytes are the map beside
// a valid directory file, and the session's opening and every walk run over what loads.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/exercise.h"
#include "fuzz/input_file.h"
#include "fuzz/protocol_sample.h"
#include "patch/engine_state.h"
#include "patch/repository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale::patch;
  static const brimvale::fuzz::ProtocolSample sample = brimvale::fuzz::BuildProtocolSample();
  char previous[PATH_MAX];
  if (!::getcwd(previous, sizeof previous) || ::chdir(brimvale::fuzz::ScratchDir().c_str()) != 0)
    std::abort();
  brimvale::fuzz::WriteInput("main.dir", sample.image.data(), sample.image.size());
  brimvale::fuzz::WriteInput("main.map", data, size);
  brimvale::fuzz::WriteInput("main.mapdata", sample.pack.data(), sample.pack.size());
  reset_engine_state();
  PatchClient client;
  if (client_open_with_map(&client) == 0) brimvale::fuzz::Exercise(&client);
  client_close(&client);
  reset_engine_state();
  if (::chdir(previous) != 0) std::abort();
  return 0;
}
