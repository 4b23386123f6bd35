/*
 * Recognises a packaged launcher by its marker and sets up a per-user copy of it with plain POSIX
 * file calls. IsSystemCopy yields a configuration path in the form PrepareUserInstall takes.
 * PrepareUserInstall makes the folder, probes it, then copies launcher and configuration through
 * CopyFile. The first step that fails fills the caller's StartupFailure through Fail and ends the
 * sequence, and a later run copies only what is still missing or older.
 */
#include "core/user_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/app_context.h"

namespace brimvale {
namespace {

// Returns false so callers can record a failure and leave in one statement. The error comes by
// value, so the string assignments cannot disturb it.
bool Fail(StartupFailure* failure, const char* action, const std::string& path, int error) {
  failure->action = action;
  failure->path = path;
  failure->error = error;
  return false;
}

// The marker is one short line; anything longer is not ours.
constexpr size_t kMarkerLimit = 4096;

bool ReadSmallFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[kMarkerLimit];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return false;
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies from to to with mode: written in full under a temporary name beside to, then
// renamed over it, so a copy is never seen half written.
bool CopyFile(const std::string& from, const std::string& to, mode_t mode, StartupFailure* failure) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(failure, "read", from, errno);
  std::string temp = to + ".new-XXXXXX";
  // mkostemp replaces the X's in temp, so later lines use the real name. The file stands in the
  // folder of to because rename works only within one file system.
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    // close may change errno, so the reason is saved first.
    const int error = errno;
    ::close(in);
    return Fail(failure, "write to the folder of", to, error);
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = Fail(failure, "read", from, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        ok = Fail(failure, "write", temp, w < 0 ? errno : ENOSPC);
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // mkostemp gives access to the owner only, so the final mode is set here; fchmod is not subject
  // to the umask. Syncing before the rename keeps the new name from standing for unwritten data
  // after a crash.
  if (ok && (::fchmod(out, mode) != 0 || ::fsync(out) != 0)) ok = Fail(failure, "write", temp, errno);
  if (::close(out) != 0 && ok) ok = Fail(failure, "write", temp, errno);
  if (ok && ::rename(temp.c_str(), to.c_str()) != 0) ok = Fail(failure, "replace", to, errno);
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool IsNewer(const std::string& candidate, const std::string& installed) {
  uint32_t a = 0, b = 0;
  // A candidate without a readable version never counts as newer, while an installed copy without
  // one gives way to a versioned candidate. Equal versions keep the installed copy.
  if (!ReadFileVersion(candidate, &a)) return false;
  return !ReadFileVersion(installed, &b) || a > b;
}

}  // namespace

std::string StartupFailure::Describe() const {
  return "cannot " + action + " " + path + ": " + std::strerror(error);
}

bool IsSystemCopy(const std::string& application_directory, std::string* system_config) {
  std::string text;
  if (!ReadSmallFile(application_directory + kSystemCopyMarker, &text)) return false;
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  system_config->clear();
  // With the folder "/opt/b/", the line "c.xml" gives "/opt/b/c.xml", while "/etc/c.xml" stays as
  // it is.
  if (!text.empty()) *system_config = text[0] == '/' ? text : application_directory + text;
  return true;
}

// user_directory must end with "/", because file names are appended to it directly.
bool PrepareUserInstall(const std::string& system_launcher, const std::string& system_config,
                        const std::string& user_directory, std::string* launcher, StartupFailure* failure) {
  if (!CreateFolder(user_directory, failure)) return false;
  if (!CheckWritableDirectory(user_directory, failure)) return false;

  *launcher = user_directory + FileName(system_launcher);
  struct stat info {};
  if ((::stat(launcher->c_str(), &info) != 0 || IsNewer(system_launcher, *launcher)) &&
      !CopyFile(system_launcher, *launcher, 0755, failure))
    return false;

  const std::string user_config = ConfigurationPath(*launcher);
  // An existing player configuration is never overwritten, even when the launcher beside it was
  // just replaced.
  if (!system_config.empty() && ::stat(system_config.c_str(), &info) == 0 &&
      ::stat(user_config.c_str(), &info) != 0 && !CopyFile(system_config, user_config, 0644, failure))
    return false;
  return true;
}

bool CreateFolder(const std::string& path, StartupFailure* failure) {
  // Each component in turn, so the reason is the one of the component that failed (a file in
  // the way is "not a directory", not the "exists" of mkdir).
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // For "/a/b/" the parts are "/a" and "/a/b"; the search starts at 1 to pass over the root
    // slash.
    const std::string part = path.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0) {
      const int error = errno;
      struct stat info {};
      if (error != EEXIST) return Fail(failure, "create the folder", path, error);
      // stat follows links, so a link to a folder is accepted as a component.
      if (::stat(part.c_str(), &info) != 0) return Fail(failure, "create the folder", path, errno);
      if (!S_ISDIR(info.st_mode)) return Fail(failure, "create the folder", path, ENOTDIR);
    }
    if (end == std::string::npos || end + 1 >= path.size()) return true;
  }
}

bool CheckWritableDirectory(const std::string& directory, StartupFailure* failure) {
  std::string probe = directory + ".write-probe-XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return Fail(failure, "write to the folder", directory, errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace brimvale
