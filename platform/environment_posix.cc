/*
 * Reads and changes the process environment and derives the user's directories from it.
 * XdgDirectory takes an absolute path from its variable, else builds one below HomeDirectory,
 * which itself falls back to the password database; an empty string from either stands for an
 * unknown path.
 */
#include "platform/environment.h"

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brimvale::platform {
namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// An absolute XDG directory, or the fallback below home.
std::string XdgDirectory(const char* variable, const char* below_home) {
  std::string value;
  if (GetEnvironment(variable, &value) && !value.empty() && value[0] == '/') return WithSlash(value);
  std::string home = HomeDirectory();
  if (home.empty()) return std::string();
  // With home /home/user and .config this gives /home/user/.config/; WithSlash avoids a double
  // slash when HOME already ends in one.
  return WithSlash(home) + below_home + "/";
}

}  // namespace

bool GetEnvironment(const char* name, std::string* value) {
  const char* text = std::getenv(name);
  // An unset variable leaves *value as it was; one set to nothing gives true and empty text.
  if (text == nullptr) return false;
  if (value != nullptr) *value = text;
  return true;
}

bool SetEnvironment(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;
}

bool UnsetEnvironment(const char* name) { return ::unsetenv(name) == 0; }

std::string ModulePath() {
  std::vector<char> buffer(PATH_MAX);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path silently and adds no terminator, so a full buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::string();
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string HomeDirectory() {
  std::string home;
  if (GetEnvironment("HOME", &home) && !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry is reported as 0 with found null; pw_dir points into buffer, so it is copied
  // out on return.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

std::string UserDataDirectory() { return XdgDirectory("XDG_DATA_HOME", ".local/share"); }

std::string UserConfigDirectory() { return XdgDirectory("XDG_CONFIG_HOME", ".config"); }

std::string UserRuntimeDirectory() {
  std::string value;
  if (GetEnvironment("XDG_RUNTIME_DIR", &value) && !value.empty() && value[0] == '/') return WithSlash(value);
  return std::string();
}

std::string TempDirectory() {
  std::string value;
  if (GetEnvironment("TMPDIR", &value) && !value.empty()) return WithSlash(value);
  return "/tmp/";
}

}  // namespace brimvale::platform
