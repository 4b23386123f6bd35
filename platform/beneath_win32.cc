// Below the root, every component is looked at before it is used: a reparse point (a
// symbolic link or a junction) is a link, whatever it points at. Writes remove the link
// itself (RemoveDirectoryW for a folder link, DeleteFileW for a file link, neither follows)
// and put a real entry in its place; reads take it for nothing there. The last component is
// opened with FILE_FLAG_OPEN_REPARSE_POINT, and what was opened is checked again, so a link
// put there between the look and the open is never followed either.
#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/beneath.h"
#include "platform/beneath_system.h"
#include "platform/win32.h"

namespace brimvale::platform {
namespace {

using win32::Wide;

std::atomic<bool> g_follow_directory_links{false};
std::atomic<LinkReplacedCallback> g_link_replaced{nullptr};

// The components of a relative path ("." ones dropped); false (EINVAL) for one that could
// leave the root or names nothing. A drive ("C:") or a stream (":") is not relative.
bool Split(std::string_view path, std::vector<std::string>* parts) {
  parts->clear();
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.empty() || path.front() == '/' || path.front() == '\\') {
    errno = EINVAL;
    return false;
  }
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part == ".") continue;
    if (part.empty() || part == ".." ||
        part.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) {
      errno = EINVAL;
      return false;
    }
    parts->emplace_back(part);
  }
  if (parts->empty()) errno = EINVAL;
  return !parts->empty();
}

std::string Joined(const std::vector<std::string>& parts, size_t count, char separator) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The root folder's path with a trailing "\".
bool RootPath(int root, std::wstring* out) {
  if (root == kCurrentDirectoryRoot) {
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(n, L'\0');
    n = ::GetCurrentDirectoryW(n, buffer.data());
    if (n == 0 || n >= buffer.size()) return win32::Fail();
    buffer.resize(n);
    *out = buffer;
  } else {
    HANDLE handle = win32::ToHandle(root);
    DWORD n = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (n == 0) return win32::Fail();
    std::wstring buffer(n, L'\0');
    n = ::GetFinalPathNameByHandleW(handle, buffer.data(), n, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= buffer.size()) return win32::Fail();
    buffer.resize(n);
    *out = buffer;
  }
  if (out->empty() || out->back() != L'\\') *out += L'\\';
  return true;
}

struct Place {
  std::wstring root;               // with a trailing "\"
  std::vector<std::string> parts;  // the path below it
  std::wstring Full(size_t count) const { return root + Wide(Joined(parts, count, '\\')); }
  std::string Shown(size_t count) const { return Joined(parts, count, '/'); }
};

bool MakePlace(std::string_view path, int root, Place* place) {
  return Split(path, &place->parts) && RootPath(root, &place->root);
}

enum class Intent { kRead, kWrite };

DWORD Attributes(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }
bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A folder link the player made, followed when the setting says so.
bool FollowedLink(const std::wstring& path, DWORD attributes) {
  if (!g_follow_directory_links || !IsLink(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  DWORD target = ::GetFileAttributesW((path + L"\\").c_str());
  return target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY);
}

// Removes the link itself and says so.
bool RemoveLink(const std::wstring& path, DWORD attributes, const std::string& shown) {
  BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                         : ::DeleteFileW(path.c_str());
  if (!removed && ::GetLastError() != ERROR_FILE_NOT_FOUND) return win32::Fail();
  if (LinkReplacedCallback callback = g_link_replaced) callback(shown);
  return true;
}

// Makes sure folder `count` of the place is a real folder (or a followed link): a missing
// one is made when create_missing, a link is replaced (kWrite) or absent (kRead, ENOENT).
bool StepInto(const Place& place, size_t count, Intent intent, bool create_missing) {
  const std::wstring path = place.Full(count);
  for (int round = 0; round < 3; ++round) {
    DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return win32::Fail();
      if (!create_missing) {
        errno = ENOENT;
        return false;
      }
      if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return win32::Fail();
      continue;
    }
    if (!IsLink(attributes)) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
      errno = ENOTDIR;
      return false;
    }
    if (FollowedLink(path, attributes)) return true;
    if (intent == Intent::kRead) {
      errno = ENOENT;
      return false;
    }
    if (!RemoveLink(path, attributes, place.Shown(count))) return false;
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return win32::Fail();
  }
  errno = ELOOP;
  return false;
}

bool WalkParents(const Place& place, Intent intent, bool create_missing) {
  for (size_t i = 1; i < place.parts.size(); ++i) {
    if (!StepInto(place, i, intent, create_missing)) return false;
  }
  return true;
}

File OpenFile(std::string_view path, Access access, Disposition disposition, int root) {
  const bool writes = access != Access::kRead;
  if (!writes &&
      (disposition == Disposition::kCreateAlways || disposition == Disposition::kTruncateExisting)) {
    errno = EINVAL;
    return File();
  }
  Place place;
  if (!MakePlace(path, root, &place)) return File();
  if (!WalkParents(place, writes ? Intent::kWrite : Intent::kRead, false)) return File();
  const std::wstring full = place.Full(place.parts.size());
  const std::string shown = place.Shown(place.parts.size());
  for (int round = 0; round < 2; ++round) {
    DWORD attributes = Attributes(full);
    if (IsLink(attributes)) {
      if (!writes) {
        errno = ENOENT;
        return File();
      }
      // A write that needs the file to exist finds nothing once the link is gone.
      if (round == 1 || !RemoveLink(full, attributes, shown)) return File();
      if (disposition == Disposition::kOpenExisting || disposition == Disposition::kTruncateExisting) {
        errno = ENOENT;
        return File();
      }
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && !IsLink(attributes) &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = EISDIR;
      return File();
    }
    HANDLE handle = ::CreateFileW(full.c_str(), win32::DesiredAccess(access),
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  win32::CreationDisposition(disposition),
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      win32::Fail();
      if (errno == EACCES && (Attributes(full) & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(Attributes(full)))
        errno = EISDIR;
      return File();
    }
    File file(win32::Owned(handle));
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) {
      win32::Fail();
      return File();
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return file;
    // A link came between the look and the open: go round once more (nothing written to lose).
    (void)file.Close();
  }
  errno = ELOOP;
  return File();
}

bool Rename(std::string_view from, std::string_view to, int root) {
  Place source, target;
  if (!MakePlace(from, root, &source) || !MakePlace(to, root, &target)) return false;
  if (!WalkParents(source, Intent::kRead, false) || !WalkParents(target, Intent::kWrite, false)) return false;
  const std::wstring from_path = source.Full(source.parts.size());
  const std::wstring to_path = target.Full(target.parts.size());
  DWORD source_attributes = Attributes(from_path);
  if (source_attributes == INVALID_FILE_ATTRIBUTES) return win32::Fail();
  DWORD attributes = Attributes(to_path);
  const bool over_link = IsLink(attributes);
  // A folder link cannot be replaced by a move: it goes first (a file link can).
  if (over_link && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !::RemoveDirectoryW(to_path.c_str()))
    return win32::Fail();
  if (!::MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return win32::Fail();
  LinkReplacedCallback callback = g_link_replaced;
  if (over_link && callback) callback(target.Shown(target.parts.size()));
  return true;
}

bool CreateFolders(std::string_view path, bool with_last, int root) {
  Place place;
  if (!MakePlace(path, root, &place)) return false;
  const size_t count = with_last ? place.parts.size() : place.parts.size() - 1;
  for (size_t i = 1; i <= count; ++i) {
    if (!StepInto(place, i, Intent::kWrite, true)) return false;
  }
  return true;
}

bool CreateFolder(std::string_view path, int root) {
  Place place;
  if (!MakePlace(path, root, &place)) return false;
  return WalkParents(place, Intent::kWrite, false) &&
         StepInto(place, place.parts.size(), Intent::kWrite, true);
}

}  // namespace

void SetBeneathOptions(const BeneathOptions& options) {
  g_follow_directory_links = options.follow_directory_links;
}

BeneathOptions GetBeneathOptions() {
  BeneathOptions options;
  options.follow_directory_links = g_follow_directory_links;
  options.use_kernel_resolver = false;
  return options;
}

File system::OpenBeneath(std::string_view path, Access access, Disposition disposition, unsigned, int root) {
  return OpenFile(path, access, disposition, root);
}
bool system::RenameBeneath(std::string_view from, std::string_view to, int root) {
  return Rename(from, to, root);
}
bool system::CreateDirectoriesBeneath(std::string_view path, bool with_last, int root) {
  return CreateFolders(path, with_last, root);
}
bool system::CreateDirectoryBeneath(std::string_view path, int root) { return CreateFolder(path, root); }

// The walk is the only resolver here.
bool KernelResolverAvailable() { return false; }

void SetLinkReplacedCallback(LinkReplacedCallback callback) { g_link_replaced = callback; }

bool DeleteBeneath(std::string_view path, int root) {
  Place place;
  if (!MakePlace(path, root, &place)) return false;
  if (!WalkParents(place, Intent::kRead, false)) return errno == ENOENT;
  const std::wstring full = place.Full(place.parts.size());
  DWORD attributes = Attributes(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  if (IsLink(attributes)) return RemoveLink(full, attributes, place.Shown(place.parts.size()));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return false;
  }
  return ::DeleteFileW(full.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND || win32::Fail();
}

bool RemoveEmptyDirectoryBeneath(std::string_view path, int root) {
  Place place;
  if (!MakePlace(path, root, &place) || !WalkParents(place, Intent::kRead, false)) return false;
  const std::wstring full = place.Full(place.parts.size());
  DWORD attributes = Attributes(full);
  if (attributes == INVALID_FILE_ATTRIBUTES) return win32::Fail();
  if (IsLink(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return false;
  }
  return ::RemoveDirectoryW(full.c_str()) || win32::Fail();
}

namespace {

// What path is below root (a followed link as its target): its attributes, size and time.
bool Look(std::string_view path, int root, WIN32_FILE_ATTRIBUTE_DATA* data) {
  Place place;
  if (!MakePlace(path, root, &place) || !WalkParents(place, Intent::kRead, false)) return false;
  std::wstring full = place.Full(place.parts.size());
  if (!::GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, data)) return win32::Fail();
  if (FollowedLink(full, data->dwFileAttributes)) {
    data->dwFileAttributes = ::GetFileAttributesW((full + L"\\").c_str());
    data->nFileSizeHigh = data->nFileSizeLow = 0;
  }
  return true;
}

bool IsFolder(DWORD attributes) { return !IsLink(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY); }
bool IsFile(DWORD attributes) { return !IsLink(attributes) && !(attributes & FILE_ATTRIBUTE_DIRECTORY); }

}  // namespace

bool IsLinkBeneath(std::string_view path, int root) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Look(path, root, &data) && IsLink(data.dwFileAttributes);
}

bool FileExistsBeneath(std::string_view path, int root) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Look(path, root, &data) && IsFile(data.dwFileAttributes);
}

bool DirectoryExistsBeneath(std::string_view path, int root) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return Look(path, root, &data) && IsFolder(data.dwFileAttributes);
}

bool FileSizeBeneath(std::string_view path, uint64_t* size, int root) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Look(path, root, &data)) return false;
  if (!IsFile(data.dwFileAttributes)) {
    errno = IsFolder(data.dwFileAttributes) ? EISDIR : ENOENT;
    return false;
  }
  *size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return true;
}

bool FileHasOtherNamesBeneath(std::string_view path, int root) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!Look(path, root, &data) || !IsFile(data.dwFileAttributes)) return false;
  Place place;
  if (!MakePlace(path, root, &place)) return false;
  const std::wstring full = place.Full(place.parts.size());
  HANDLE handle = ::CreateFileW(full.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool linked = ::GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks > 1;
  ::CloseHandle(handle);
  return linked;
}

// NTFS journals directory entries; there is nothing to flush for a folder.
bool SyncDirectoryOfBeneath(std::string_view path, int root) {
  Place place;
  return MakePlace(path, root, &place) && WalkParents(place, Intent::kRead, false);
}

}  // namespace brimvale::platform
