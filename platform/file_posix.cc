/*
 * Does the file and folder work with Linux system calls. Both ways of opening a named file meet in
 * OpenWith, which builds the open(2) flags, retries interrupted opens and turns folders away; the
 * File methods then work on the descriptor it wrapped. Path functions pass their argument through
 * NativePath first. Failed opens that could write or create, renames and folder creations go to
 * NoteWriteFailure, which keeps the last one per thread for LastWriteFailure and leaves errno set
 * to the reason.
 */
#include "platform/file.h"

#include "platform/descriptor_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace brimvale::platform {

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string NativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

int OpenFlags(Access access, Disposition disposition) {
  int flags = O_CLOEXEC;
  switch (access) {
    case Access::kRead: flags |= O_RDONLY; break;
    case Access::kWrite: flags |= O_WRONLY; break;
    case Access::kReadWrite: flags |= O_RDWR; break;
    case Access::kAppend: flags |= O_WRONLY | O_APPEND; break;
  }
  switch (disposition) {
    case Disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case Disposition::kOpenExisting: break;
    case Disposition::kOpenAlways: flags |= O_CREAT; break;
    case Disposition::kTruncateExisting: flags |= O_TRUNC; break;
  }
  return flags;
}

namespace {

// The status of an open file; EBADF when it is not open.
bool StatOf(const File& file, struct stat* st) {
  if (!file.valid()) {
    errno = EBADF;
    return false;
  }
  return ::fstat(Descriptor(file), st) == 0;
}

thread_local WriteFailure t_write_failure;

// Keeps errno as the caller's failure left it.
void NoteIfWriting(Access access, Disposition disposition, std::string_view path) {
  // A read that may create the file counts as writing: kRead with kOpenAlways is recorded, kRead
  // with kOpenExisting is not.
  if (access != Access::kRead || disposition != Disposition::kOpenExisting) NoteWriteFailure(path, errno);
}

File OpenWith(int extra, std::string_view path, Access access, Disposition disposition, unsigned mode) {
  const int flags = OpenFlags(access, disposition) | extra;
  // POSIX leaves O_RDONLY with O_TRUNC undefined, so reading with a truncating disposition is
  // refused before the file is touched.
  if (access == Access::kRead && (flags & O_TRUNC)) {
    errno = EINVAL;
    return File();
  }
  const std::string native = NativePath(path);
  int fd;
  do {
    fd = ::open(native.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    NoteIfWriting(access, disposition, native);
    return File();
  }
  File file{UniqueHandle(fd)};
  struct stat st;
  // open(2) accepts a folder for reading, so the type is checked on the descriptor. errno is set
  // after Close, which may change it.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)file.Close();  // a folder, just opened: nothing written to lose
    errno = EISDIR;
    NoteIfWriting(access, disposition, native);
    return File();
  }
  return file;
}

}  // namespace

File File::Open(std::string_view path, Access access, Disposition disposition, unsigned mode) {
  return OpenWith(0, path, access, disposition, mode);
}

File File::OpenNoFollow(std::string_view path, Access access, Disposition disposition, unsigned mode) {
  return OpenWith(O_NOFOLLOW, path, access, disposition, mode);
}

long long File::Read(void* data, size_t size) {
  if (!valid()) {
    errno = EBADF;
    return -1;
  }
  size_t done = 0;
  auto* p = static_cast<char*>(data);
  // read(2) may return less than asked, so the loop runs until size or end of file: 150 bytes
  // asked of a 100-byte file give 100, then 0, and the result is 100. An error after some bytes
  // still returns -1, with the position already moved.
  while (done < size) {
    ssize_t n = ::read(Descriptor(*this), p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

long long File::ReadAt(uint64_t offset, void* data, size_t size) const {
  if (!valid()) {
    errno = EBADF;
    return -1;
  }
  size_t done = 0;
  auto* p = static_cast<char*>(data);
  while (done < size) {
    ssize_t n = ::pread(Descriptor(*this), p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

bool File::Write(const void* data, size_t size, size_t* written) {
  size_t done = 0;
  const auto* p = static_cast<const char*>(data);
  bool ok = true;
  if (!valid()) {
    errno = EBADF;
    ok = false;
  }
  // A short write continues with the rest. When 10 bytes are asked and the disk is full after 4,
  // the result is false and *written is 4; an invalid file skips the loop and reports 0.
  while (ok && done < size) {
    ssize_t n = ::write(Descriptor(*this), p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return ok;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t size) const {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  size_t done = 0;
  const auto* p = static_cast<const char*>(data);
  while (done < size) {
    // On a descriptor opened with O_APPEND Linux ignores this offset and writes at the end, so
    // kAppend does not go with WriteAt.
    ssize_t n = ::pwrite(Descriptor(*this), p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool File::Seek(int64_t distance, Whence whence, uint64_t* new_position) {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  int w = whence == Whence::kBegin ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(Descriptor(*this), static_cast<off_t>(distance), w);
  if (pos < 0) return false;
  if (new_position) *new_position = static_cast<uint64_t>(pos);
  return true;
}

bool File::Size(uint64_t* size) const {
  struct stat st;
  if (!StatOf(*this, &st)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Truncate(uint64_t size) {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  int r;
  do {
    r = ::ftruncate(Descriptor(*this), static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool File::Sync() {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  return ::fdatasync(Descriptor(*this)) == 0;
}

bool File::SyncAll() {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  return ::fsync(Descriptor(*this)) == 0;
}

void File::StartWriteBack() {
  // Offset 0 with length 0 means up to the end of the file. The result is dropped because this is
  // only a hint: it makes nothing durable, and Sync is still needed.
  if (valid()) ::sync_file_range(Descriptor(*this), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool File::SyncFileSystem() {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  return ::syncfs(Descriptor(*this)) == 0;
}

bool File::FileSystemId(uint64_t* id) const {
  struct stat st;
  if (!StatOf(*this, &st)) return false;
  *id = static_cast<uint64_t>(st.st_dev);
  return true;
}

bool File::Mode(unsigned* mode) const {
  struct stat st;
  // The mask below drops the file type: a regular file's 0100644 becomes 0644.
  if (!StatOf(*this, &st)) return false;
  *mode = static_cast<unsigned>(st.st_mode) & 07777;
  return true;
}

bool File::SetMode(unsigned mode) {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  return ::fchmod(Descriptor(*this), static_cast<mode_t>(mode)) == 0;
}

bool File::SetTimes(uint64_t seconds) {
  if (!valid()) {
    errno = EBADF;
    return false;
  }
  timespec times[2];
  // A larger value would turn negative in the signed time_t and name a moment before 1970.
  times[0].tv_sec = seconds > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::futimens(Descriptor(*this), times) == 0;
}

File File::CreateUnique(std::string* path) {
  // mkostemp replaces the six X in place and creates the file exclusively. *path changes only on
  // success, so a failed call leaves the caller's prefix for another try.
  std::string name = NativePath(*path) + "XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return File();
  *path = std::move(name);
  return File(UniqueHandle(fd));
}

bool FileExists(std::string_view path) {
  struct stat st;
  // stat follows links, so a dangling link does not exist here, while PathExists uses lstat and
  // counts it. Sockets and devices pass as files.
  return ::stat(NativePath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(std::string_view path) {
  struct stat st;
  return ::lstat(NativePath(path).c_str(), &st) == 0;
}

bool DeleteFile(std::string_view path) { return ::unlink(NativePath(path).c_str()) == 0 || errno == ENOENT; }

bool RenameFile(std::string_view from, std::string_view to) {
  if (::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0) return true;
  NoteWriteFailure(to, errno);
  return false;
}

bool CreateDirectory(std::string_view path) {
  const std::string native = NativePath(path);
  if (::mkdir(native.c_str(), 0755) == 0) return true;
  // A folder already there, or just made by another process, is success. DirectoryExists may
  // overwrite errno, hence the copy.
  int err = errno;
  if (DirectoryExists(native)) return true;
  errno = err;
  NoteWriteFailure(native, err);
  return false;
}

bool CreateDirectories(std::string_view path) {
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (native.empty()) return false;
  if (DirectoryExists(native)) return true;
  // Starts at 1 to skip the root's slash: "/a/b/c" creates "/a" and "/a/b" here and the whole path
  // last.
  for (size_t pos = native.find('/', 1); pos != std::string::npos; pos = native.find('/', pos + 1)) {
    if (!CreateDirectory(native.substr(0, pos))) return false;
  }
  return CreateDirectory(native);
}

bool FileMode(std::string_view path, unsigned* mode) {
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0) return false;
  *mode = static_cast<unsigned>(st.st_mode) & 07777;
  return true;
}

std::string RealPath(std::string_view path) {
  // Given a null buffer, realpath allocates its result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(NativePath(path).c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool FileSize(std::string_view path, uint64_t* size) {
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool SyncDirectoryOf(std::string_view path) {
  std::string native = NativePath(path);
  size_t slash = native.rfind('/');
  // The folder that holds the entry: "a/b" gives "a", "b" gives "." and "/b" gives "/".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
  UniqueHandle folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return false;
  return ::fsync(Descriptor(folder)) == 0;
}

bool FreeDiskSpace(std::string_view path, uint64_t* bytes) {
  struct statvfs sv;
  // f_bavail counts in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
  if (::statvfs(NativePath(path).c_str(), &sv) != 0) return false;
  *bytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  return true;
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return std::string();
  std::string dir(buf);
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool ChangeDirectory(std::string_view path) { return ::chdir(NativePath(path).c_str()) == 0; }

WriteFailure LastWriteFailure() { return t_write_failure; }

void NoteWriteFailure(std::string_view path, int error) {
  std::string native = NativePath(path);
  // Made absolute now, since a later ChangeDirectory would change what a relative name means.
  if (!native.empty() && native[0] != '/') native = CurrentDirectory() + native;
  t_write_failure.path = std::move(native);
  t_write_failure.error = error;
  // Set last, because CurrentDirectory may have changed errno and callers hand it on as the
  // reason.
  errno = error;
}

}  // namespace brimvale::platform
