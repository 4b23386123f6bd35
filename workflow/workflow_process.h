// The processes the workflow starts besides the game: the updater of the self-update and the
// user's browser for pages outside the platform's domain. Never through a shell; nothing but
// the standard streams is inherited (every other descriptor is close-on-exec).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brimvale {

// Starts argv[0] (looked up on PATH when search_path) with the launcher's environment, in
// directory (unchanged when empty). False with errno set when it cannot be started.
bool SpawnProgram(const std::vector<std::string>& argv, const std::string& directory, bool search_path,
                  pid_t* pid = nullptr);

// The updater with argv [updater, "/t:<launcher>"], in the updater's directory.
bool StartUpdaterProcess(const std::string& updater_path, const std::string& launcher_path);

// "xdg-open url" for an http or https URL; the child is reaped by the main loop. False when it
// is not such a URL or the opener cannot be started.
bool OpenInUserBrowser(const std::string& url);

// Sets close-on-exec on every descriptor above the standard streams: libraries (the browser
// engine's allocator, the transfer library's wake-up pair) open some without it.
void MarkDescriptorsCloseOnExec();

// Ends the process at once, without the orderly shutdown.
[[noreturn]] void ExitProcessNow(int code);

}  // namespace brimvale
