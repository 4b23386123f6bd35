/*
 * Starts child processes through posix_spawn and ends the current process. SpawnProgram does the
 * shared work: the updater start and the browser opener each build an argument list and pass it
 * on, differing in PATH lookup, working directory and interest in the pid. The descriptor marking
 * changes this process's own table instead.
 */
#include "workflow/workflow_process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/journal.h"

extern char** environ;

namespace brimvale {

bool SpawnProgram(const std::vector<std::string>& argv, const std::string& directory, bool search_path,
                  pid_t* pid) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return false;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer into argv's strings, so those must stay alive and unchanged until the spawn
  // call returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // Nothing but the standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling (the launcher ignores SIGPIPE).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // A blocked-signal mask survives exec, so the child gets an empty one instead of the calling
  // thread's.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t child = 0;
  int rc = search_path ? posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ)
                       : posix_spawn(&child, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error code; storing it after the destroy calls keeps them from
    // overwriting it.
    errno = rc;
    return false;
  }
  if (pid != nullptr) *pid = child;
  return true;
}

bool StartUpdaterProcess(const std::string& updater_path, const std::string& launcher_path) {
  // "/opt/a/updater" gives "/opt/a/"; without a slash npos + 1 wraps to 0 and the directory stays
  // empty, meaning unchanged.
  std::string directory = updater_path.substr(0, updater_path.rfind('/') + 1);
  return SpawnProgram({updater_path, "/t:" + launcher_path}, directory, false);
}

bool OpenInUserBrowser(const std::string& url) {
  std::string scheme = url.substr(0, url.find(':'));
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (scheme != "http" && scheme != "https") return false;
  pid_t pid = 0;
  if (!SpawnProgram({"xdg-open", url}, std::string(), true, &pid)) {
    LogLine("Open in browser failed, error = %d", errno);
    return false;
  }
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return true;
}

void MarkDescriptorsCloseOnExec() {
  GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (const char* name = g_dir_read_name(dir)) fds.push_back(atoi(name));
  g_dir_close(dir);
  // The listing's own descriptor is among the numbers but already closed, so F_GETFD normally
  // returns -1 and it is skipped.
  for (int fd : fds) {
    if (fd < 3) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void ExitProcessNow(int code) {
  // _exit does not flush stdio buffers, so pending output would be lost without this.
  fflush(nullptr);
  _exit(code);
}

}  // namespace brimvale
