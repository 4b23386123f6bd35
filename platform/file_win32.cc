/*
 * Does the file and folder work with the wide-character Windows calls while keeping the POSIX
 * conventions of the interface. Names go through WidePath, and system errors become errno values
 * through Fail, so code that inspects errno must run after it. Positioned and sequential transfers
 * share ReadLoop and WriteLoop, and questions about what a path names share TargetAttributes,
 * which looks through links. Permission bits are mapped to and from the read-only attribute. As on
 * POSIX, the last failed write, creation or rename is kept per thread.
 */
#include "platform/file.h"

#include <algorithm>
#include <cerrno>

#include "platform/random.h"
#include "platform/win32.h"

namespace brimvale::platform {

using win32::Fail;
using win32::Owned;
using win32::ToHandle;
using win32::WidePath;

// The formats' "\" paths are the system's own here; "/" from our callers becomes "\" too.
bool IsAbsolutePath(std::string_view path) {
  // "C:x" is relative to the current folder of drive C, so the separator after the colon is
  // required. A single leading "\" depends on the current drive and does not count either.
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  return drive || path.substr(0, 2) == "\\\\" || path.substr(0, 2) == "//";
}

std::string NativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// No open(2) flags here: the value is only the disposition as CreateFileW takes it.
int OpenFlags(Access, Disposition disposition) { return static_cast<int>(disposition); }

namespace {

thread_local WriteFailure t_write_failure;

void NoteIfWriting(Access access, Disposition disposition, std::string_view path) {
  if (access != Access::kRead || disposition != Disposition::kOpenExisting) NoteWriteFailure(path, errno);
}

bool IsDirectoryPath(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

File OpenWith(bool no_follow, std::string_view path, Access access, Disposition disposition) {
  const bool truncates =
      disposition == Disposition::kCreateAlways || disposition == Disposition::kTruncateExisting;
  // CREATE_ALWAYS empties an existing file even when only read access is asked, so the refusal has
  // to come before the open.
  if (access == Access::kRead && truncates) {
    errno = EINVAL;
    return File();
  }
  const std::wstring wide = WidePath(path);
  if (no_follow) {
    // GetFileAttributesW describes a link itself, not its target. A missing path goes on to the
    // open, where the disposition decides whether it is created.
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      errno = ELOOP;
      NoteIfWriting(access, disposition, path);
      return File();
    }
  }
  // Handles are not inherited (the close-on-exec of this system); others may read, write and
  // rename beside us, as on POSIX.
  HANDLE handle = ::CreateFileW(
      wide.c_str(), win32::DesiredAccess(access), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, win32::CreationDisposition(disposition),
      FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Fail();
    // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW refuses a folder with access denied, which
    // would read as a lack of permission; callers get EISDIR as on POSIX.
    if (errno == EACCES && IsDirectoryPath(wide)) errno = EISDIR;
    NoteIfWriting(access, disposition, path);
    return File();
  }
  return File(Owned(handle));
}

}  // namespace

File File::Open(std::string_view path, Access access, Disposition disposition, unsigned) {
  return OpenWith(false, path, access, disposition);
}

File File::OpenNoFollow(std::string_view path, Access access, Disposition disposition, unsigned) {
  return OpenWith(true, path, access, disposition);
}

namespace {

// ReadFile and WriteFile take at most a DWORD; larger requests go in pieces.
constexpr size_t kMaxPiece = 1u << 30;

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at{};
  // The structure holds the offset as two 32-bit halves: 0x100000002 becomes Offset 2 and
  // OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// A null offset reads at the handle's position; otherwise each piece names its own place, *offset
// + done. An error returns -1 even when earlier pieces were read.
long long ReadLoop(HANDLE handle, void* data, size_t size, const uint64_t* offset) {
  size_t done = 0;
  auto* p = static_cast<char*>(data);
  while (done < size) {
    DWORD got = 0;
    // A request of 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB, so the cast loses no bits.
    DWORD want = static_cast<DWORD>(std::min(size - done, kMaxPiece));
    OVERLAPPED at = offset ? At(*offset + done) : OVERLAPPED{};
    if (!::ReadFile(handle, p + done, want, &got, offset ? &at : nullptr)) {
      // With an offset, a read that starts at or past the end fails with this error; without one
      // it succeeds with 0 bytes. Both mean end of file, not failure.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      Fail();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<long long>(done);
}

// *written is set on failure too and counts the pieces completed before it: if the second 1 GiB
// piece fails, it holds 1 GiB.
bool WriteLoop(HANDLE handle, const void* data, size_t size, const uint64_t* offset, size_t* written) {
  size_t done = 0;
  const auto* p = static_cast<const char*>(data);
  bool ok = true;
  while (done < size) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min(size - done, kMaxPiece));
    OVERLAPPED at = offset ? At(*offset + done) : OVERLAPPED{};
    if (!::WriteFile(handle, p + done, want, &put, offset ? &at : nullptr)) {
      ok = Fail();
      break;
    }
    done += put;
  }
  if (written) *written = done;
  return ok;
}

// Returns false so that the bool methods can return it directly; Read and ReadAt turn that false
// into -1.
bool BadHandle() {
  errno = EBADF;
  return false;
}

}  // namespace

long long File::Read(void* data, size_t size) {
  if (!valid()) return BadHandle() ? 0 : -1;
  return ReadLoop(ToHandle(handle_.get()), data, size, nullptr);
}

long long File::ReadAt(uint64_t offset, void* data, size_t size) const {
  if (!valid()) return BadHandle() ? 0 : -1;
  return ReadLoop(ToHandle(handle_.get()), data, size, &offset);
}

bool File::Write(const void* data, size_t size, size_t* written) {
  if (!valid()) {
    if (written) *written = 0;
    return BadHandle();
  }
  return WriteLoop(ToHandle(handle_.get()), data, size, nullptr, written);
}

bool File::WriteAt(uint64_t offset, const void* data, size_t size) const {
  if (!valid()) return BadHandle();
  return WriteLoop(ToHandle(handle_.get()), data, size, &offset, nullptr);
}

bool File::Seek(int64_t distance, Whence whence, uint64_t* new_position) {
  if (!valid()) return BadHandle();
  DWORD method = whence == Whence::kBegin ? FILE_BEGIN : whence == Whence::kCurrent ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER now;
  if (!::SetFilePointerEx(ToHandle(handle_.get()), move, &now, method)) return Fail();
  if (new_position) *new_position = static_cast<uint64_t>(now.QuadPart);
  return true;
}

bool File::Size(uint64_t* size) const {
  if (!valid()) return BadHandle();
  LARGE_INTEGER value;
  if (!::GetFileSizeEx(ToHandle(handle_.get()), &value)) return Fail();
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool File::Truncate(uint64_t size) {
  if (!valid()) return BadHandle();
  // This sets the length without using or moving the file position; SetEndOfFile would cut at the
  // current position.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(ToHandle(handle_.get()), FileEndOfFileInfo, &end, sizeof end))
    return Fail();
  return true;
}

bool File::Sync() {
  if (!valid()) return BadHandle();
  return ::FlushFileBuffers(ToHandle(handle_.get())) ? true : Fail();
}

// The system writes back on its own; Sync waits for it.
void File::StartWriteBack() {}

// No call an unprivileged process may make flushes a whole volume: FileSystemId names none, so
// that callers flush file by file, and this flushes the one file.
bool File::SyncFileSystem() { return Sync(); }

bool File::FileSystemId(uint64_t*) const {
  errno = ENOTSUP;
  return false;
}

namespace {

// Windows keeps no permission bits: a read-only file is 0444, any other 0644, a folder 0755.
unsigned ModeOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 0755;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
}

}  // namespace

// FlushFileBuffers writes the data and all the metadata at once.
bool File::SyncAll() { return Sync(); }

bool File::Mode(unsigned* mode) const {
  if (!valid()) return BadHandle();
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(ToHandle(handle_.get()), &info)) return Fail();
  *mode = ModeOf(info.dwFileAttributes);
  return true;
}

// Only the owner's write bit means something here: without it the file becomes read-only.
bool File::SetMode(unsigned mode) {
  if (!valid()) return BadHandle();
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(ToHandle(handle_.get()), FileBasicInfo, &basic, sizeof basic))
    return Fail();
  // Starts from the attributes the file has, so hidden, archive and the like survive. Mode 0444
  // has no 0200 bit and sets read-only; 0644 has it and leaves the file writable.
  DWORD attributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (!(mode & 0200)) attributes |= FILE_ATTRIBUTE_READONLY;
  // Zero times mean "leave as they are", so the ones just read are cleared instead of written
  // back.
  basic = {};
  // Zero attributes also mean no change. A file whose only attribute was read-only is left with 0
  // here, and without FILE_ATTRIBUTE_NORMAL it would stay read-only.
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return ::SetFileInformationByHandle(ToHandle(handle_.get()), FileBasicInfo, &basic, sizeof basic) ? true
                                                                                                    : Fail();
}

bool File::SetTimes(uint64_t seconds) {
  if (!valid()) return BadHandle();
  // Seconds since 1970 as 100-ns ticks since 1601, clamped to what a FILETIME holds.
  constexpr uint64_t kEpochSeconds = 11644473600ULL;
  // Subtracting the epoch offset here keeps the sum and product below from overflowing: the
  // largest result still fits a signed 64-bit number. Seconds 0 gives 11644473600 * 10000000 =
  // 116444736000000000 ticks.
  constexpr uint64_t kMaxSeconds = (0x7FFFFFFFFFFFFFFFULL / 10000000ULL) - kEpochSeconds;
  const uint64_t ticks = (std::min(seconds, kMaxSeconds) + kEpochSeconds) * 10000000ULL;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ::SetFileTime(ToHandle(handle_.get()), nullptr, &time, &time) ? true : Fail();
}

File File::CreateUnique(std::string* path) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Only a name already taken is worth another try; other errors end the loop at once. Each try
  // starts again from *path, which changes only on success.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!RandomBytes(random, sizeof random)) {
      errno = EIO;
      return File();
    }
    std::string name = NativePath(*path);
    // The remainder picks one of the 36 characters: 35 gives '9', 37 gives 'b'.
    for (unsigned char r : random) name += kLetters[r % 36];
    // CREATE_NEW checks and creates in one step, so two callers that draw the same name cannot
    // both get the file.
    HANDLE handle = ::CreateFileW(WidePath(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      *path = std::move(name);
      return File(Owned(handle));
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) {
      Fail();
      return File();
    }
  }
  errno = EEXIST;
  return File();
}

namespace {

// The attributes of what path names, following a link to its target (as stat does).
bool TargetAttributes(std::string_view path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  const std::wstring wide = WidePath(path);
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, data)) return Fail();
  // For a path that is no link the first call has already given the answer, and no handle is
  // opened.
  if (!(data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, the handle is the target's;
  // FILE_FLAG_BACKUP_SEMANTICS lets that be a folder. A dangling link fails here, so FileExists
  // and DirectoryExists both say false.
  UniqueHandle target = Owned(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!target.valid() || !::GetFileInformationByHandle(ToHandle(target.get()), &info)) return Fail();
  // Attributes and size are replaced, but the times in *data stay the link's own, so a new caller
  // must not take them for the target's.
  data->dwFileAttributes = info.dwFileAttributes;
  data->nFileSizeHigh = info.nFileSizeHigh;
  data->nFileSizeLow = info.nFileSizeLow;
  return true;
}

}  // namespace

bool FileExists(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return TargetAttributes(path, &data) && !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return TargetAttributes(path, &data) && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(std::string_view path) {
  return ::GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DeleteFile(std::string_view path) {
  if (::DeleteFileW(WidePath(path).c_str())) return true;
  DWORD error = ::GetLastError();
  // The second error means a folder on the way is missing, so the file cannot exist either.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  errno = win32::ErrnoFromError(error);
  return false;
}

bool RenameFile(std::string_view from, std::string_view to) {
  // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into a
  // copy and a delete, which would not be atomic.
  if (::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  Fail();
  NoteWriteFailure(to, errno);
  return false;
}

bool CreateDirectory(std::string_view path) {
  if (::CreateDirectoryW(WidePath(path).c_str(), nullptr)) return true;
  Fail();
  // Saved because DirectoryExists may set errno again. A folder that already stands there is
  // success.
  int err = errno;
  if (DirectoryExists(path)) return true;
  if (err == EEXIST || err == EIO) err = ENOTDIR;  // a file stands there or on the way
  NoteWriteFailure(path, err);
  return false;
}

bool CreateDirectories(std::string_view path) {
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '\\') native.pop_back();
  if (native.empty()) return false;
  if (DirectoryExists(native)) return true;
  // Past a drive ("C:\") or a share ("\\server\share\") only.
  size_t first = 0;
  if (native.size() >= 2 && native[1] == ':') {
    first = 2;
  } else if (native.rfind("\\\\", 0) == 0) {
    first = native.find('\\', 2);
    first = first == std::string::npos ? native.size() : native.find('\\', first + 1);
  }
  // "C:\a\b" has first = 2, so the search starts at 3 and creates "C:\a" before the whole path.
  // "\\server\share\x\y" has first = 14 and begins with "\\server\share\x". With nothing after the
  // share, first is npos and the loop is skipped.
  for (size_t pos = native.find('\\', first + 1); pos != std::string::npos && first != std::string::npos;
       pos = native.find('\\', pos + 1)) {
    if (!CreateDirectory(native.substr(0, pos))) return false;
  }
  return CreateDirectory(native);
}

bool FileMode(std::string_view path, unsigned* mode) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!TargetAttributes(path, &data)) return false;
  *mode = ModeOf(data.dwFileAttributes);
  return true;
}

std::string RealPath(std::string_view path) {
  UniqueHandle file = Owned(::CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    Fail();
    return std::string();
  }
  // Asked with size 0, the call returns the room needed with the terminator; the second call
  // returns the length without it. "\\?\C:\ab" gives 10, then 9. A second result not below the
  // buffer size means the path grew in between.
  DWORD n = ::GetFinalPathNameByHandleW(ToHandle(file.get()), nullptr, 0, FILE_NAME_NORMALIZED);
  std::wstring buffer(n, L'\0');
  n = n == 0 ? 0 : ::GetFinalPathNameByHandleW(ToHandle(file.get()), buffer.data(), n, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= buffer.size()) {
    Fail();
    return std::string();
  }
  buffer.resize(n);
  // "\\?\C:\..." is the same file as "C:\..."; the short form is what the rest of us use.
  if (buffer.rfind(L"\\\\?\\", 0) == 0 && buffer.size() > 6 && buffer[5] == L':') buffer.erase(0, 4);
  // A network path comes as "\\?\UNC\server\..." with 'N' at index 5, so it fails the drive test
  // above and keeps its prefix.
  return win32::Utf8(buffer);
}

bool FileSize(std::string_view path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!TargetAttributes(path, &data)) return false;
  *size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return true;
}

// NTFS journals its directory entries; a flushed file's rename is durable without a call
// on the folder (which Windows does not offer).
bool SyncDirectoryOf(std::string_view path) {
  std::string native = NativePath(path);
  size_t slash = native.rfind('\\');
  // The separator is kept on purpose: "C:\x" asks about "C:\", the root, while "C:" would be the
  // current folder of that drive. A bare name lies in the current folder and needs no check.
  return slash == std::string::npos || DirectoryExists(native.substr(0, slash + 1));
}

bool FreeDiskSpace(std::string_view path, uint64_t* bytes) {
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(WidePath(path).c_str(), &available, nullptr, nullptr)) return Fail();
  *bytes = available.QuadPart;
  return true;
}

std::string CurrentDirectory() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::string();
  std::wstring buffer(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buffer.data());
  // The first call counted the terminator, this one does not, so an equal or larger result means
  // the folder changed to a longer one in between.
  if (n == 0 || n >= buffer.size()) return std::string();
  buffer.resize(n);
  std::string dir = win32::Utf8(buffer);
  if (dir.empty() || dir.back() != '\\') dir += '\\';
  return dir;
}

bool ChangeDirectory(std::string_view path) {
  return ::SetCurrentDirectoryW(WidePath(path).c_str()) ? true : Fail();
}

WriteFailure LastWriteFailure() { return t_write_failure; }

void NoteWriteFailure(std::string_view path, int error) {
  std::string native = NativePath(path);
  // Completed now, while the current folder is still the one the failed call used.
  if (!native.empty() && !IsAbsolutePath(native)) native = CurrentDirectory() + native;
  t_write_failure.path = std::move(native);
  t_write_failure.error = error;
  // Set last, since CurrentDirectory makes system calls of its own and callers read the reason
  // from errno.
  errno = error;
}

}  // namespace brimvale::platform
