// Real files of the download pipeline, written by the decode workers: each replaces the file
// at its path, and the folders it needs are made once (pipeline_internal.h).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/patch_log.h"
#include "patch/pipeline_internal.h"
#include "platform/beneath.h"

namespace brimvale::patch {
namespace {

// Native executables must stay runnable; the formats carry no file mode.
unsigned ModeFor(const uint8_t* data, size_t size) {
  if (size >= 4 && std::memcmp(data,
                               "\x7f"
                               "ELF",
                               4) == 0)
    return 0755;
  if (size >= 2 && data[0] == '#' && data[1] == '!') return 0755;
  return 0644;
}

// Where a real file is written before it takes the place of path: beside it, so that the
// rename stays in its folder, and the same name for the same path, so that a write a kill cut
// short is cleared by the next one.
std::string ReplacementName(const std::string& path) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : path) hash = (hash ^ c) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, ".brimvale-%016llx.new", static_cast<unsigned long long>(hash));
  const size_t slash = path.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

// Renames the written file over path. An empty folder at path is what an upgrade leaves where
// a folder became a file: it goes. A folder with entries stays.
bool ReplaceWith(const std::string& temp, const std::string& path) {
  if (platform::RenameBeneath(temp, path)) return true;
  const int error = errno;
  if (error == EISDIR && platform::RemoveEmptyDirectoryBeneath(path) && platform::RenameBeneath(temp, path))
    return true;
  errno = error;
  return false;
}

// Writes a real file's content, with its mode and times, as a new file that replaces the one
// at path: a file there, a hard link to one outside the game directory included, is never
// written through. The folders exist. Returns the new file, open and not yet flushed (its
// folder is synced with it), or an invalid one after a failure, logged as write_item logs it.
platform::File StoreRealFile(const std::string& path, const uint8_t* data, size_t size, uint64_t mtime) {
  const std::string temp = ReplacementName(path);
  const unsigned mode = ModeFor(data, size);
  // What a kill left there goes; a new file is made, never one opened through a link.
  platform::DeleteBeneath(temp);
  platform::File file =
      platform::OpenBeneath(temp, platform::Access::kReadWrite, platform::Disposition::kCreateNew, mode);
  if (!file.valid()) {
    // The player knows the file, not its replacement's name (an immutable folder, say).
    platform::NoteWriteFailure(path, errno);
    patch_log(kPatchLogError, kResultOpenFile, "%s:%d,CreateFile, errcode:%d,filename:%s\r\n", "write_item",
              __LINE__, errno, path.c_str());
    return file;
  }
  // The creation mask must not take the executable bits.
  file.SetMode(mode);
  bool ok = size == 0 || file.Write(data, size);
  if (!ok) {
    platform::NoteWriteFailure(path, errno);  // a full disk, say: the write does not know the name
    patch_log(kPatchLogError, kResultWriteFile, "%s:%d,WriteFile, errcode:%d,filename:%s\r\n", "write_item",
              __LINE__, errno, path.c_str());
  } else {
    // Linux has no settable creation time: access and modification times get the item's.
    file.SetTimes(mtime);
    ok = ReplaceWith(temp, path);
    if (!ok)
      patch_log(kPatchLogError, kResultOpenFile, "%s:%d,CreateFile, errcode:%d,filename:%s\r\n", "write_item",
                __LINE__, errno, path.c_str());
  }
  if (!ok) {
    file.Close();
    platform::DeleteBeneath(temp);
    return platform::File();
  }
  return file;
}

// The folder part of a repository path ("" for the game directory itself).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Each folder once per session: what exists is not asked again.
void DownloadPipeline::State::MakeFolders(const std::string& folder) {
  if (folder.empty() || folders_made.count(folder)) return;
  MakeFolders(FolderOf(folder));
  folders_made.insert(folder);
  if (platform::DirectoryExists(folder)) return;
  // Its entry becomes durable with the real file it is made for, on the same file system.
  platform::CreateDirectoriesBeneath(folder, true);
}

// A decode worker writes the real files of its unit once every item of it has passed its
// checks, many at once; they become durable with the writer's group. A file whose file system
// cannot be told is made durable on its own, with its folder's new entry.
bool DownloadPipeline::State::WriteRealFile(PlannedItem& item, const uint8_t* data) {
  {
    std::lock_guard<std::mutex> lock(folders_mutex);
    MakeFolders(FolderOf(item.path));
  }
  platform::File file = StoreRealFile(item.path, data, item.size, item.mtime);
  if (!file.valid()) return false;
  file.StartWriteBack();
  if (!file.FileSystemId(&item.file_system)) {
    if (!file.Sync() || !platform::SyncDirectoryOfBeneath(item.path)) {
      patch_log(kPatchLogError, kResultWriteFile, "%s:%d,FlushFileBuffers fail,errcode:%d\r\n", "write_item",
                __LINE__, errno);
      return false;
    }
    item.durable = true;
  }
  return file.Close();
}

}  // namespace brimvale::patch
