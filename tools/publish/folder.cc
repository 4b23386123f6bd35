#include "tools/publish/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tools/publish/common.h"

namespace brimvale::tools::publish {

OutputFolder::~OutputFolder() {
  if (tmp_.empty() || published_) return;
  for (const char* name :
       {kPublishedDirFile, kPublishedPackFile, kPublishedPackblockFile, kPublishedManifestFile}) {
    (void)platform::DeleteFile(tmp_ + "/" + name);  // clean-up of an unpublished folder: best effort
  }
  ::rmdir(tmp_.c_str());
}

bool OutputFolder::Create(const std::string& out, std::string* error) {
  out_ = out;
  char pattern[PATH_MAX];
  std::snprintf(pattern, sizeof pattern, "%s.tmp-XXXXXX", out_.c_str());
  if (!::mkdtemp(pattern)) {
    *error = Errno(out_ + ".tmp-*");
    return false;
  }
  tmp_ = pattern;
  // mkdtemp makes the folder private; the server may run as another user.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(tmp_.c_str(), 0755 & ~mask);
  return true;
}

bool OutputFolder::Open(const char* name, platform::File* file, std::string* error) {
  std::string path = tmp_ + "/" + name;
  *file = platform::File::Open(path, platform::Access::kReadWrite, platform::Disposition::kCreateNew);
  if (!file->valid()) {
    *error = Errno(path);
    return false;
  }
  return true;
}

bool OutputFolder::WriteFile(const char* name, const void* data, size_t size, std::string* error) {
  platform::File file;
  if (!Open(name, &file, error)) return false;
  if (!file.Write(data, size) || !file.Sync()) {
    *error = Errno(tmp_ + "/" + name);
    return false;
  }
  return true;
}

bool OutputFolder::Publish(PublishGuard* guard, std::string* error) {
  // The files' names must be durable before the folder appears under its published name.
  if (!platform::SyncDirectoryOf(tmp_ + "/" + kPublishedDirFile)) {
    *error = Errno(tmp_);
    return false;
  }
  std::unique_lock<std::mutex> lock;
  if (guard) lock = std::unique_lock<std::mutex>(guard->mutex);
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, out_.c_str(), RENAME_NOREPLACE) != 0) {
    *error = Errno(out_);
    return false;
  }
  published_ = true;
  if (guard) guard->published = true;
  lock = {};
  // Published: the folder is complete under its name; a failed sync of its parent only leaves
  // the rename to the system's own write-back.
  (void)platform::SyncDirectoryOf(out_);
  return true;
}

}  // namespace brimvale::tools::publish
