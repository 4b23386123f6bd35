// The per-user settings store, in place of the current user's registry hive: one small text
// file per key under the user's configuration directory. The key path keeps its Windows form
// ("Software\Tessaly\Brimvale\Zem" -> <config dir>/Tessaly/Brimvale/Zem.ini); each value is a
// line "name=value" ("\\", "\n" and "\r" escaped in the value).
// Thread-safe per call; writers of one key from several processes: the last rename wins.
#pragma once

#include <string>
#include <string_view>

namespace brimvale::platform {

// The file that holds key_path; empty when there is no configuration directory or the key
// path would leave it.
std::string SettingsFilePath(std::string_view key_path);

// Sets (value non-null) or deletes (null) one value, creating the key when missing. The file
// is replaced atomically (written beside, synced, renamed). False on any failure.
[[nodiscard]] bool WriteUserSetting(std::string_view key_path, std::string_view name,
                                    const std::string* value);

// False when the key or the value does not exist.
[[nodiscard]] bool ReadUserSetting(std::string_view key_path, std::string_view name, std::string* value);

}  // namespace brimvale::platform
