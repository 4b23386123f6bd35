// The processes the workflow starts besides the game: the updater of the self-update and the
// user's browser for pages outside the platform's domain. Never through a shell; nothing but
// the standard streams is inherited.
#pragma once

#include <string>

namespace brimvale {

// The updater with argv [updater, "/t:<launcher>"], in the updater's directory. False with
// errno set when it cannot be started.
[[nodiscard]] bool StartUpdaterProcess(const std::string& updater_path, const std::string& launcher_path);

// "xdg-open url" for an http or https URL; the child is reaped by the event loop. False when
// it is not such a URL or the opener cannot be started.
[[nodiscard]] bool OpenInUserBrowser(const std::string& url);

}  // namespace brimvale
