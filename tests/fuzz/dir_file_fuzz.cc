// Loads arbitrary bytes as a directory file image and walks whatever loads.
#include <cstddef>
#include <cstdint>

#include "fuzz/exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brimvale::patch::PatchClient client;
  if (brimvale::patch::client_open_image(&client, data, size) == 0) brimvale::fuzz::Exercise(&client);
  brimvale::patch::client_close(&client);
  return 0;
}
