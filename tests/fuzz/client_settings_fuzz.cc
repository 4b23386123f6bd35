// GameClient.config, the game's own settings file that the launcher reads and edits.
#include <cstddef>
#include <cstdint>

#include "fuzz/input_file.h"
#include "launch/client_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brimvale::GameClientSettings;
  const std::string path = brimvale::fuzz::WriteInput(brimvale::kGameClientSettingsName, data, size);
  GameClientSettings read;
  if (!brimvale::ReadGameClientSettings(path, &read)) return 0;
  // An edit the writer takes reads back as edited. The writer may refuse a document whose text
  // its own scan reads differently from the parser; it then leaves the file alone.
  GameClientSettings edited{read.width ^ 1, read.height / 2 + 1, !read.fullscreen};
  if (!brimvale::WriteGameClientSettings(edited, path)) return 0;
  GameClientSettings again;
  if (!brimvale::ReadGameClientSettings(path, &again) || again.width != edited.width ||
      again.height != edited.height || again.fullscreen != edited.fullscreen) {
    __builtin_trap();
  }
  return 0;
}
