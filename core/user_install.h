// Start-up of an installed launcher. The packaged launcher is a system copy (a marker file
// stands beside it): it never runs itself but sets up the player's own installation in the
// per-user data folder and runs that copy, which can update itself and keeps the game there.
// Every copy keeps its files beside itself, so a folder it cannot write is a start-up failure
// reported with the path and the reason.
#pragma once

#include <string>

namespace brimvale {

// Beside a system copy; its one line names the system configuration, relative to the
// launcher's folder (or absolute).
inline constexpr char kSystemCopyMarker[] = "brimvale-launcher.system";

// A start-up step that failed: what was tried, on which path, and errno.
struct StartupFailure {
  std::string action;  // "create the folder", "write to the folder", ...
  std::string path;
  int error = 0;
  // "cannot <action> <path>: <strerror>"
  std::string Describe() const;
};

// Whether application_directory (with its trailing "/") holds the marker of a system copy;
// *system_config gets the configuration path it names, resolved against that folder (empty
// when it names none).
[[nodiscard]] bool IsSystemCopy(const std::string& application_directory, std::string* system_config);

// Sets up user_directory as the player's installation of system_launcher: the folder is
// created; the launcher is copied there (same file name, 0755, written under a temporary
// name and renamed) when the copy is missing or its version record is older than the system
// copy's; system_config, when it exists, is copied as the copy's configuration file when the
// player has none. *launcher gets the path of the player's copy.
[[nodiscard]] bool PrepareUserInstall(const std::string& system_launcher, const std::string& system_config,
                                      const std::string& user_directory, std::string* launcher,
                                      StartupFailure* failure);

// Creates path with its missing parents (0755); the failure names the reason of the part
// that could not be made.
[[nodiscard]] bool CreateFolder(const std::string& path, StartupFailure* failure);

// Whether the launcher can create files in directory: a probe file is created and removed.
[[nodiscard]] bool CheckWritableDirectory(const std::string& directory, StartupFailure* failure);

}  // namespace brimvale
