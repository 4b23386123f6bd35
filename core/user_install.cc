#include "core/user_install.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/app_context.h"
#include "platform/file.h"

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
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!file.valid()) return false;
  char buffer[kMarkerLimit];
  long long n = file.Read(buffer, sizeof buffer);
  if (n < 0) return false;
  text->assign(buffer, static_cast<size_t>(n));
  return true;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of(platform::kPathSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies from to to with mode: written in full under a temporary name beside to, then
// renamed over it, so a copy is never seen half written.
bool CopyFile(const std::string& from, const std::string& to, unsigned mode, StartupFailure* failure) {
  platform::File in =
      platform::File::Open(from, platform::Access::kRead, platform::Disposition::kOpenExisting);
  if (!in.valid()) return Fail(failure, "read", from, errno);
  std::string temp = to + ".new-";
  platform::File out = platform::File::CreateUnique(&temp);
  if (!out.valid()) return Fail(failure, "write to the folder of", to, errno);
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const long long n = in.Read(buffer.data(), buffer.size());
    if (n < 0) {
      ok = Fail(failure, "read", from, errno);
      break;
    }
    if (n == 0) break;
    if (!out.Write(buffer.data(), static_cast<size_t>(n))) {
      ok = Fail(failure, "write", temp, errno);
      break;
    }
  }
  in.Close();
  if (ok && (!out.SetMode(mode) || !out.SyncAll())) ok = Fail(failure, "write", temp, errno);
  if (!out.Close() && ok) ok = Fail(failure, "write", temp, errno);
  if (ok && !platform::RenameFile(temp, to)) ok = Fail(failure, "replace", to, errno);
  if (!ok) (void)platform::DeleteFile(temp);  // the failure is reported; a left-over copy is harmless
  return ok;
}

// Whether something is at path, a link followed.
bool Exists(const std::string& path) { return platform::FileExists(path) || platform::DirectoryExists(path); }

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

bool PrepareUserInstall(const std::string& system_launcher, const std::string& system_config,
                        const std::string& user_directory, std::string* launcher, StartupFailure* failure) {
  if (!CreateFolder(user_directory, failure)) return false;
  if (!CheckWritableDirectory(user_directory, failure)) return false;

  *launcher = user_directory + FileName(system_launcher);
  if ((!Exists(*launcher) || IsNewer(system_launcher, *launcher)) &&
      !CopyFile(system_launcher, *launcher, 0755, failure))
    return false;

  const std::string user_config = ConfigurationPath(*launcher);
  if (!system_config.empty() && Exists(system_config) && !Exists(user_config) &&
      !CopyFile(system_config, user_config, 0644, failure))
    return false;
  return true;
}

bool CreateFolder(const std::string& path, StartupFailure* failure) {
  // Each component in turn, so the reason is the one of the component that failed (a file in
  // the way is "not a directory", not the "exists" of mkdir).
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (!part.empty() && !platform::CreateDirectory(part)) {
      int error = errno;
      // Something that is not a folder stands there, or a link to nothing (whose lookup fails).
      if (error == EEXIST) error = platform::FileExists(part) ? ENOTDIR : errno;
      return Fail(failure, "create the folder", path, error);
    }
    if (end == std::string::npos || end + 1 >= path.size()) return true;
  }
}

bool CheckWritableDirectory(const std::string& directory, StartupFailure* failure) {
  std::string probe = directory + ".write-probe-";
  if (!platform::File::CreateUnique(&probe).valid())
    return Fail(failure, "write to the folder", directory, errno);
  (void)platform::DeleteFile(probe);  // the folder took a file: that is all this asks
  return true;
}

}  // namespace brimvale
