/*
 * Starts children with posix_spawn and collects their exit status, either by blocking in
 * WaitForProcess or through a GLib child watch; both decode the wait status with ExitStatus.
 * StartProcess queues file actions that the child runs in order before the program is executed, so
 * our own descriptors keep their flags. A child can be reaped once, so an id goes to
 * WaitForProcess or to WatchProcess, not to both.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace brimvale::platform {
namespace {

// posix_spawn objects released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Set only after the matching init succeeds, so the destructor skips an object that was not
  // initialised.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// Exit code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Owned by the GLib source, whose destroy notify deletes it.
struct Watch {
  std::function<void(int)> on_exit;
};

}  // namespace

int StartProcess(const ProcessStart& start, ProcessId* id) {
  if (start.argv.empty() || start.argv[0].empty()) return EINVAL;
  SpawnSetup setup;
  int error = posix_spawn_file_actions_init(&setup.actions);
  if (error != 0) return error;
  setup.actions_ready = true;
  error = posix_spawnattr_init(&setup.attributes);
  if (error != 0) return error;
  setup.attributes_ready = true;

  // The program is executed after this change, so a relative argv[0] with a slash is looked up
  // from the new directory.
  if (!start.directory.empty()) {
    error = posix_spawn_file_actions_addchdir_np(&setup.actions, start.directory.c_str());
    if (error != 0) return error;
  }
  // Our handles are close-on-exec; dup2 onto itself clears that flag in the child only, so no
  // other child started meanwhile gets the inherited one.
  const int inherited = start.inherited == kNoHandle ? -1 : static_cast<int>(start.inherited);
  if (inherited >= 0) {
    error = posix_spawn_file_actions_adddup2(&setup.actions, inherited, inherited);
    if (error != 0) return error;
  }
  // Nothing else reaches the child, not even a descriptor a library opened without
  // close-on-exec: it closes all but the standard ones and the inherited one. Closing one that
  // is not open is no failure.
  int close_from = 3;
  // With inherited 5, descriptors 3 and 4 are closed singly and the rest from 6 up; an inherited
  // 0, 1 or 2 leaves no gap to close.
  if (inherited >= 3) {
    for (int fd = 3; fd < inherited; ++fd) {
      error = posix_spawn_file_actions_addclose(&setup.actions, fd);
      if (error != 0) return error;
    }
    close_from = inherited + 1;
  }
  error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, close_from);
  if (error != 0) return error;
  // We ignore SIGPIPE; the child starts with default dispositions and no mask.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error != 0) return error;

  // The pointers borrow from start.argv, which outlives the spawn call; exec needs the closing
  // null.
  std::vector<char*> argv;
  argv.reserve(start.argv.size() + 1);
  for (const std::string& argument : start.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = -1;
  error = start.search_path
              ? posix_spawnp(&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ)
              : posix_spawn(&child, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (error == 0 && id != nullptr) *id = child;
  return error;
}

bool WaitForProcess(ProcessId id, int* exit_status) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(static_cast<pid_t>(id), &status, 0);
  } while (done < 0 && errno == EINTR);
  // waitpid fails when the id is no unreaped child of ours, as on a second wait for the same one.
  if (done != static_cast<pid_t>(id)) return false;
  if (exit_status != nullptr) *exit_status = ExitStatus(status);
  return true;
}

int OpenInUserBrowser(const std::string& url) {
  ProcessStart start;
  start.argv = {"xdg-open", url};
  start.search_path = true;
  ProcessId id = 0;
  if (int error = StartProcess(start, &id); error != 0) return error;
  WatchProcess(id);
  return 0;
}

// The watch sits on GLib's default main context, so on_exit runs on the thread that iterates it,
// after GLib has reaped the child.
void WatchProcess(ProcessId id, std::function<void(int)> on_exit) {
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, static_cast<GPid>(id),
      [](GPid child, gint status, gpointer data) {
        g_spawn_close_pid(child);
        auto* watch = static_cast<Watch*>(data);
        if (watch->on_exit) watch->on_exit(ExitStatus(status));
      },
      new Watch{std::move(on_exit)}, [](gpointer data) { delete static_cast<Watch*>(data); });
}

void MarkHandlesNotInherited() {
  std::error_code error;
  // Collected first because the iteration holds a descriptor of its own on the directory; numbers
  // closed by the second loop fail F_GETFD and are skipped.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    fds.push_back(std::atoi(entry.path().filename().c_str()));
  }
  for (int fd : fds) {
    if (fd < 3) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void ExitProcessNow(int code) {
  // _exit flushes no stdio buffers and runs no atexit handlers, so pending output has to go out
  // first.
  std::fflush(nullptr);
  ::_exit(code);
}

unsigned ProcessorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace brimvale::platform
