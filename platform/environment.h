// Environment, the running executable and the per-user directories (XDG base directories).
// Thread-safe for reading; SetEnvironment/UnsetEnvironment only while no other thread reads the
// environment (start-up, tests).
#pragma once

#include <string>
#include <string_view>

namespace brimvale::platform {

// False when the variable is not set; *value (optional) gets its text.
[[nodiscard]] bool GetEnvironment(const char* name, std::string* value = nullptr);
[[nodiscard]] bool SetEnvironment(const char* name, const std::string& value);
[[nodiscard]] bool UnsetEnvironment(const char* name);

// The running executable's full path (/proc/self/exe); empty when unavailable.
std::string ModulePath();

// The user's home directory ($HOME, else the password database); empty when unknown.
std::string HomeDirectory();

// $XDG_DATA_HOME, else ~/.local/share; with a trailing "/". Empty when neither is known.
// A relative XDG value is ignored, as the base-directory rules say.
std::string UserDataDirectory();
// $XDG_CONFIG_HOME, else ~/.config; with a trailing "/". Empty when neither is known.
std::string UserConfigDirectory();
// $XDG_RUNTIME_DIR with a trailing "/"; empty when not set or relative.
std::string UserRuntimeDirectory();

// $TMPDIR, else /tmp; with a trailing "/".
std::string TempDirectory();

}  // namespace brimvale::platform
