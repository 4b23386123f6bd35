// Files and directories for everything above the platform layer.
//
// Repository paths use "\" as separator (the formats say so); every function here accepts
// either separator and turns "\" into "/" before it touches a POSIX file system (on Windows
// "/" becomes "\", and names reach the system as UTF-16).
// Failures are return values; errno holds the reason (what the logs print as "errcode").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/handle.h"
#include "platform/system_names.h"

namespace brimvale::platform {

// The characters that end a folder's name in a path of this system.
#ifdef _WIN32
inline constexpr const char* kPathSeparators = "\\/";
#else
inline constexpr const char* kPathSeparators = "/";
#endif

// Whether path names a place without the current directory ("/..." here; "C:\\...", "C:/..." or
// "\\\\server\\..." on Windows).
bool IsAbsolutePath(std::string_view path);

// "dir\\sub\\file" -> "dir/sub/file".
std::string NativePath(std::string_view path);

enum class Access { kRead, kWrite, kReadWrite, kAppend };  // kAppend: every write goes to the end

// The open dispositions the callers use, with their usual meaning.
enum class Disposition {
  kCreateNew = 1,         // fail when it exists
  kCreateAlways = 2,      // create or truncate
  kOpenExisting = 3,      // fail when it does not exist
  kOpenAlways = 4,        // open, create when missing
  kTruncateExisting = 5,  // open and truncate; fail when missing
};

enum class Whence { kBegin, kCurrent, kEnd };

// The open(2) flags of an access and a disposition, close-on-exec included.
int OpenFlags(Access access, Disposition disposition);

// One open file (close-on-exec). Move-only; not thread-safe.
class File {
 public:
  File() = default;
  explicit File(UniqueHandle handle) : handle_(std::move(handle)) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  // Returns an invalid File on failure (errno set). mode applies to newly created files.
  [[nodiscard]] static File Open(std::string_view path, Access access, Disposition disposition,
                                 unsigned mode = 0644);
  // Open, except that a link at the path is never followed (ELOOP): for files we write and
  // that someone else could have put a link in place of.
  [[nodiscard]] static File OpenNoFollow(std::string_view path, Access access, Disposition disposition,
                                         unsigned mode = 0644);
  // Creates a new file, read-write and 0600, whose name is *path followed by six characters
  // that make it unique; *path gets the whole name. Invalid (errno set) on failure.
  [[nodiscard]] static File CreateUnique(std::string* path);

  bool valid() const { return handle_.valid(); }
  bool Close() { return handle_.Close(); }  // true when closed cleanly or already closed

  // Reads up to size bytes at the current position (retries EINTR; stops at end of file).
  // Returns the count read, or -1 on error.
  [[nodiscard]] long long Read(void* data, size_t size);
  // Reads at an absolute offset; same result convention. POSIX keeps the position, Windows
  // moves it past what was read (callers that mix both kinds seek first).
  [[nodiscard]] long long ReadAt(uint64_t offset, void* data, size_t size) const;
  // Writes everything or fails; *written (optional) gets what made it.
  [[nodiscard]] bool Write(const void* data, size_t size, size_t* written = nullptr);
  [[nodiscard]] bool WriteAt(uint64_t offset, const void* data, size_t size) const;
  [[nodiscard]] bool Seek(int64_t distance, Whence whence, uint64_t* new_position = nullptr);
  [[nodiscard]] bool Size(uint64_t* size) const;
  [[nodiscard]] bool Truncate(uint64_t size);
  [[nodiscard]] bool Sync();     // data and the metadata needed to read it back (fdatasync)
  [[nodiscard]] bool SyncAll();  // data and all metadata, the mode included (fsync)
  // Starts writing the file's data back without waiting, so that a later sync has less to wait
  // for.
  void StartWriteBack();
  // Everything written to the file system that holds this file (data, metadata, folders) is
  // durable (syncfs): one call for many files.
  [[nodiscard]] bool SyncFileSystem();
  // Names the file system that holds the file: equal for files on the same one.
  [[nodiscard]] bool FileSystemId(uint64_t* id) const;
  // The permission bits (0644, 0755, ...): what the file has, and setting them.
  [[nodiscard]] bool Mode(unsigned* mode) const;
  bool SetMode(unsigned mode);
  // Access and modification time, in seconds since 1970 (values past the system's range are
  // clamped).
  bool SetTimes(uint64_t seconds);

 private:
  friend int Descriptor(const File& file);
  UniqueHandle handle_;
};

bool FileExists(std::string_view path);  // exists and is not a directory
bool DirectoryExists(std::string_view path);
bool PathExists(std::string_view path);
[[nodiscard]] bool DeleteFile(std::string_view path);                       // true also when it did not exist
[[nodiscard]] bool RenameFile(std::string_view from, std::string_view to);  // atomically replaces `to`
[[nodiscard]] bool CreateDirectory(std::string_view path);                  // true when it exists afterwards
[[nodiscard]] bool CreateDirectories(std::string_view path);                // with all missing parents
[[nodiscard]] bool FileSize(std::string_view path, uint64_t* size);
// The full path of what path names with every link on the way resolved; empty (errno set)
// when it does not exist.
[[nodiscard]] std::string RealPath(std::string_view path);
// The permission bits of what path names (links followed).
[[nodiscard]] bool FileMode(std::string_view path, unsigned* mode);
// Makes the directory entry of a rename or creation durable.
[[nodiscard]] bool SyncDirectoryOf(std::string_view path);
// Bytes available to an unprivileged user on the file system holding path.
[[nodiscard]] bool FreeDiskSpace(std::string_view path, uint64_t* bytes);
std::string CurrentDirectory();  // with a trailing "/"; empty on failure

// The last file or folder this thread could not create, open for writing or rename to, as a
// full path with its errno, so a message can name what could not be written. Each thread has
// its own (a new thread has none: empty path). Opens for reading are not recorded: a missing
// file is often expected.
struct WriteFailure {
  std::string path;
  int error = 0;
};
WriteFailure LastWriteFailure();
void NoteWriteFailure(std::string_view path, int error);
[[nodiscard]] bool ChangeDirectory(std::string_view path);

}  // namespace brimvale::platform
