// The game client's own settings file, GameClient.config in the game directory: the launcher
// edits only width, height and fullscreen on its "system" element and keeps everything else.
#pragma once

#include <cstdint>
#include <string>

namespace brimvale {

inline constexpr char kGameClientSettingsName[] = "GameClient.config";

struct GameClientSettings {
  uint32_t width = 1024;
  uint32_t height = 768;
  bool fullscreen = false;
};

// Reads the three attributes. False when the file cannot be read or parsed, has no "system"
// element under its root, or lacks width or height (settings unchanged) or fullscreen (width and
// height stored). A width or height that does not start with a number in 0..2147483647 counts as
// missing. fullscreen is true exactly when it equals "True" ignoring case.
[[nodiscard]] bool ReadGameClientSettings(const std::string& path, GameClientSettings* settings);

// Sets the three attributes in the existing file; every other byte of the file stays as it was
// (indentation, quotes, line ends, attribute order), a missing attribute is added after the last
// one. The file is never created; the new content goes to a temporary file beside it, is flushed and renamed
// over it, so a failure leaves the old file whole.
[[nodiscard]] bool WriteGameClientSettings(const GameClientSettings& settings, const std::string& path);

}  // namespace brimvale
