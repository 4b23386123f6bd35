/*
 * Starts two kinds of child process, reporting an updater that fails to start through errno and a
 * browser failure through a journal line.
 */
#include "workflow/workflow_process.h"

#include <cerrno>

#include "core/journal.h"
#include "launch/platform_login.h"
#include "platform/file.h"
#include "platform/process.h"

namespace brimvale {
namespace {

// Starts argv in directory (ours when empty); errno tells why when it fails.
bool Start(platform::ProcessStart start, platform::ProcessId* id = nullptr) {
  int error = platform::StartProcess(start, id);
  if (error == 0) return true;
  errno = error;
  return false;
}

}  // namespace

bool StartUpdaterProcess(const std::string& updater_path, const std::string& launcher_path) {
  platform::ProcessStart start;
  start.argv = {updater_path, "/t:" + launcher_path};
  // The separator is kept, so "/a/b.exe" gives "/a/"; with none, npos + 1 wraps to 0 and the
  // directory stays empty.
  start.directory = updater_path.substr(0, updater_path.find_last_of(platform::kPathSeparators) + 1);
  return Start(std::move(start));
}

bool OpenInUserBrowser(const std::string& url) {
  // Refused before any process starts, and without a journal line.
  if (!IsWebUrl(url)) return false;
  if (int error = platform::OpenInUserBrowser(url); error != 0) {
    LogLine("Open in browser failed, error = %d", error);
    return false;
  }
  return true;
}

}  // namespace brimvale
