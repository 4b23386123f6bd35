/*
 * Keeps each key as a file of name=value lines that is parsed whole on each call, with nothing
 * cached in between. A write reads the entries, changes one and writes them all to a temporary,
 * which is renamed over the file, so a reader sees the old content or the new. SettingsFilePath
 * maps and checks the key path first; its empty result makes the call fail.
 */
#include "platform/settings_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/environment.h"
#include "platform/file.h"

namespace brimvale::platform {
namespace {

constexpr uint64_t kMaxSettingsFile = 1 << 20;  // far above any real key; bounds what we read

struct Entry {
  std::string name;
  std::string value;
};

// A line break would end the record early, and backslashes are doubled so that a real backslash
// followed by n does not read back as a newline.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end is kept; before a character other than n or r it is
    // dropped, which also undoes the doubling.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// Names are stored unescaped, so an equals sign or line break in one would change how its line is
// split on reading.
bool ValidName(std::string_view name) {
  return !name.empty() && name.find_first_of("=\r\n") == std::string_view::npos;
}

// Reads the entries of an existing file; false when it exists but cannot be read.
bool ReadEntries(const std::string& path, std::vector<Entry>* entries) {
  File file = File::Open(path, Access::kRead, Disposition::kOpenExisting);
  // A missing file counts as an empty key, which lets the first write create it.
  if (!file.valid()) return errno == ENOENT;
  uint64_t size = 0;
  if (!file.Size(&size) || size > kMaxSettingsFile) return false;
  std::string text(size, '\0');
  if (file.Read(text.data(), text.size()) != static_cast<long long>(size)) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    size_t equals = line.find('=');
    // The first equals sign splits: a=b=c is name a with value b=c. Lines without a name are
    // skipped, so a rewrite drops them.
    if (equals != std::string_view::npos && equals > 0) {
      entries->push_back({std::string(line.substr(0, equals)), Unescape(line.substr(equals + 1))});
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string SettingsFilePath(std::string_view key_path) {
  std::string dir = UserConfigDirectory();
  if (dir.empty()) return std::string();
  std::string relative = NativePath(key_path);
  constexpr std::string_view kRoot = "Software/";
  if (relative.substr(0, kRoot.size()) == kRoot) relative.erase(0, kRoot.size());
  if (relative.empty() || relative.front() == '/' || relative.back() == '/') return std::string();
  // Refusing empty, "." and ".." parts keeps the result below the configuration directory; a/../b
  // fails at its second part.
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string_view part(relative.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return std::string();
    start = end + 1;
  }
  return dir + relative + ".ini";
}

bool WriteUserSetting(std::string_view key_path, std::string_view name, const std::string* value) {
  const std::string path = SettingsFilePath(key_path);
  if (path.empty() || !ValidName(name)) return false;
  std::vector<Entry> entries;
  // Going on after a failed read would replace the key's other values with this one alone.
  if (!ReadEntries(path, &entries)) return false;
  bool found = false;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->name == name) {
      // Setting updates the first match and erases later duplicates; deleting erases them all.
      if (value == nullptr || found) {
        found = true;
        it = entries.erase(it);
        continue;
      }
      it->value = *value;
      found = true;
    }
    ++it;
  }
  if (value == nullptr && !found) return false;  // nothing to delete
  if (value != nullptr && !found) entries.push_back({std::string(name), *value});

  if (!CreateDirectories(path.substr(0, path.rfind('/')))) return false;
  std::string text;
  for (const Entry& e : entries) text += e.name + "=" + Escape(e.value) + "\n";
  std::string temp = path + ".";
  File file = File::CreateUnique(&temp);
  if (!file.valid()) return false;
  // Synced before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  bool ok = file.Write(text.data(), text.size()) && file.Sync() && file.Close();
  if (ok) ok = RenameFile(temp, path);
  if (!ok) {
    (void)DeleteFile(temp);  // the failure is reported; a left-over temporary is harmless
    return false;
  }
  // The new value is in place; a failed folder sync only leaves the rename to the system's own
  // write-back, and the setting was written, so this still reports success.
  (void)SyncDirectoryOf(path);
  return true;
}

bool ReadUserSetting(std::string_view key_path, std::string_view name, std::string* value) {
  const std::string path = SettingsFilePath(key_path);
  if (path.empty()) return false;
  std::vector<Entry> entries;
  if (!ReadEntries(path, &entries)) return false;
  // The first match wins, the same one WriteUserSetting updates.
  for (const Entry& e : entries) {
    if (e.name == name) {
      if (value != nullptr) *value = e.value;
      return true;
    }
  }
  return false;
}

}  // namespace brimvale::platform
