// The steps before the launcher proper: --help and --version, the system copy handing over to
// the player's own copy, and the launcher's folder as the current directory, checked writable.
#pragma once

namespace brimvale::ui {

// --help or --version as the only argument: prints the answer and returns true (exit 0). Any
// other command line is ignored, as before.
[[nodiscard]] bool AnswerInformationOption(int argc, char** argv);

// Before the toolkit: a system copy sets up the player's copy and replaces itself with it (no
// return on success); any other copy goes on. False: the failure was shown in the error box
// (when there is a display) and on standard error; the launcher ends.
[[nodiscard]] bool HandOverToPlayersCopy(char** argv);

// The toolkit found no display: says on standard error which one it tried (DISPLAY or
// WAYLAND_DISPLAY), or that neither is set. The launcher then ends with status 1.
void ReportNoDisplay();

// After the toolkit is up: the launcher's folder becomes the current directory and is checked
// writable, and so is the game directory. False: the failure was shown as above.
[[nodiscard]] bool PrepareOwnFolder();

}  // namespace brimvale::ui
