// The launcher's entry point. The command line is ignored, but for a lone --help or --version
// and --repair (verify the installed game and fetch what is bad or missing in the session).
//
// Hidden switches for tests and diagnosis (environment variables):
//   BRIMVALE_TEST_CRASH=1|thread|abort  crash on purpose right after start (see core/crash.h)
//   BRIMVALE_PRINT_JOURNAL=1            write the in-memory journal to stderr at the end
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "core/crash.h"
#include "core/journal.h"
#include "core/patch_log.h"
#include "patch/verify.h"
#include "ui/gtk/app/error_box.h"
#include "ui/gtk/app/launcher.h"
#include "ui/gtk/app/start_up.h"

namespace {

// The X11 class of every window: StartupWMClass of brimvale-launcher.desktop.
constexpr char kWindowClass[] = "BrimvaleLauncher";

void PrintJournalIfAsked() {
  const char* asked = std::getenv("BRIMVALE_PRINT_JOURNAL");
  if (asked == nullptr || asked[0] == '\0' || asked[0] == '0') return;
  std::string text = brimvale::JournalText();
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// The crash box helper: started by the crash handler of a crashed launcher, which waits for it.
int ShowCrashBox() {
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  gdk_set_program_class(kWindowClass);
  const char* text = std::getenv(brimvale::kCrashBoxVariable);
  brimvale::ui::ShowErrorBox(nullptr, "%s",
                             text != nullptr && text[0] != '\0' ? text : brimvale::kCrashHeadline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (brimvale::ui::AnswerInformationOption(argc, argv)) return 0;
  // Whatever the executable is called, the windows' name (the application id on Wayland) is
  // the desktop entry's name; their class, set once the toolkit is up, its StartupWMClass.
  g_set_prgname("brimvale-launcher");
  if (argc == 2 && std::string(argv[1]) == "--repair") brimvale::patch::request_repair_on_next_session();
  // A dropped connection is an error to handle, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The crash box of a crashed launcher: without handlers of its own, so that it can never
  // overwrite that launcher's report.
  if (std::getenv(brimvale::kCrashBoxVariable) != nullptr) return ShowCrashBox();
  brimvale::InstallCrashHandlers();
  brimvale::EnableCrashBoxHelper();
  brimvale::CrashIfRequestedForTesting();

  // The packaged system copy only sets up the player's own copy and becomes it.
  if (!brimvale::ui::HandOverToPlayersCopy(argv)) return 0;
  // The toolkit on this thread comes first, so that every later failure can show its box.
  if (!gtk_init_check(nullptr, nullptr)) {
    brimvale::ui::ReportNoDisplay();
    return 1;
  }
  gdk_set_program_class(kWindowClass);
  // The launcher's folder becomes the current directory: launcher.log goes beside it.
  if (!brimvale::ui::PrepareOwnFolder()) return 0;
  brimvale::create_patch_log();
  int result = brimvale::ui::RunLauncher();

  // Worker threads may still use process-wide objects: end without running their destructors.
  PrintJournalIfAsked();
  ::_exit(result);
}
