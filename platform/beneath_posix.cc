/*
 * Carries out file and folder operations below a root descriptor so that no link leads a write
 * astray. A path is first split into checked components; the folders above the last one are then
 * opened one by one, each relative to the descriptor of the one before, and the last name is used
 * relative to its parent. Opening a file tries openat2 on the whole path first and falls back to
 * that walk. Links met on the way are followed, removed or reported as absent, depending on the
 * process-wide options and on whether the caller writes. Failures come back as false or an empty
 * File, with the reason in errno.
 */
#include "platform/beneath.h"

#include "platform/descriptor_posix.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/beneath_system.h"

namespace brimvale::platform {
namespace {

// The header spells the value out so that it need not include fcntl.h. The build stops here if the
// two ever differ.
static_assert(kCurrentDirectoryRoot == AT_FDCWD);

// Each of these is atomic on its own, not as a group: a call that overlaps SetBeneathOptions may
// see one new setting and one old one.
std::atomic<bool> g_follow_directory_links{false};
std::atomic<bool> g_use_kernel_resolver{true};
std::atomic<LinkReplacedCallback> g_link_replaced{nullptr};
// 0 not probed yet, 1 works, -1 missing or refused.
std::atomic<int> g_kernel_resolver{0};

// RESOLVE_BENEATH makes the kernel refuse a path that leaves the root (EXDEV), RESOLVE_NO_SYMLINKS
// one with a symbolic link in any component (ELOOP). system::OpenBeneath relies on these two
// errors to know when to walk.
constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

// A folder descriptor: owned, or the caller's root (borrowed, never closed).
class Dir {
 public:
  Dir() = default;
  Dir(int fd, bool owned) : fd_(fd) {
    if (owned) owned_.reset(fd);
  }
  // Moving copies the plain number in fd_, so a moved-from Dir must not be used again.
  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;
  int fd() const { return fd_; }
  // False for the caller's root, which may be AT_FDCWD and no real descriptor.
  // SyncDirectoryOfBeneath needs the difference.
  bool owned() const { return owned_.valid(); }

 private:
  int fd_ = -1;
  UniqueHandle owned_;
};

// The components of a relative path ("." ones dropped); false (EINVAL) for one that could
// leave the root or names nothing.
bool Split(std::string_view path, std::vector<std::string>* parts) {
  parts->clear();
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Trailing separators are gone by now, so "/" arrives here empty and is refused, while "data/"
  // is the same as "data".
  if (path.empty() || path.front() == '/' || path.front() == '\\') {
    errno = EINVAL;
    return false;
  }
  size_t start = 0;
  // Runs one step past the end so that the last component is cut like the others. For
  // "data/./a.txt" (12 characters) the cuts fall at 4, 6 and 12: "data" is kept, "." dropped,
  // "a.txt" kept.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part == ".") continue;  // "./name" stays where it is
    // An empty part comes from a doubled separator, as in "a//b". An embedded NUL would end the
    // name early once c_str() is handed to the kernel, which would then act on another name than
    // the one checked.
    if (part.empty() || part == ".." || part.find('\0') != std::string_view::npos) {
      errno = EINVAL;
      return false;
    }
    parts->emplace_back(part);
  }
  // Reached with no parts for a path such as "." or "./.".
  if (parts->empty()) errno = EINVAL;
  return !parts->empty();
}

// The first count components with "/" between them: of a, b, c and a count of 2 it makes "a/b".
std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// What a link met on the way means: writes replace it, reads see nothing there.
enum class Intent { kRead, kWrite };

// A link the player made to a folder, followed when the setting says so.
bool FollowedLink(int dir, const std::string& name, const struct stat& link) {
  // The owner compared is that of the link itself (the caller passes an lstat result), not that of
  // the folder it points to.
  if (!g_follow_directory_links || !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid()) return false;
  struct stat target;
  // Flag 0 makes fstatat follow the link, so a dangling one fails here and is treated like any
  // other link.
  return ::fstatat(dir, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
}

// Removes the link itself (unlinkat never follows) and says so.
bool RemoveLink(int dir, const std::string& name, const std::string& shown) {
  // A link that vanished in the meantime counts as removed, since the name is free either way.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return false;
  // Copied once, so that the null check and the call see the same pointer even if another thread
  // changes it.
  if (LinkReplacedCallback callback = g_link_replaced) callback(shown);
  return true;
}

int OpenDirectoryAt(int dir, const std::string& name, bool follow) {
  int fd;
  do {
    // O_NOFOLLOW guards only the last component of a name, which is enough because name is a
    // single component.
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the folder `name` of `dir`. A missing one is made when create_missing; a link is
// followed (the player's folder link), replaced (kWrite) or absent (kRead, ENOENT).
bool StepInto(int dir, const std::string& name, const std::string& shown, Intent intent, bool create_missing,
              Dir* out) {
  // Making or replacing a folder does not end the job: the next round opens it with O_NOFOLLOW, so
  // what is handed out is what was really opened. A missing folder takes two rounds, mkdirat then
  // open. The third leaves room for one interference; after that the call gives up with ELOOP.
  for (int round = 0; round < 3; ++round) {
    int fd = OpenDirectoryAt(dir, name, false);
    if (fd >= 0) {
      *out = Dir(fd, true);
      return true;
    }
    if (errno == ENOENT) {
      if (!create_missing) return false;
      // EEXIST means somebody else made an entry first; the next round finds out what it is.
      if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return false;
      continue;
    }
    // A link may show up as either error when O_DIRECTORY and O_NOFOLLOW are combined, and a plain
    // file gives ENOTDIR too, so only the fstatat below can tell them apart.
    if (errno != ELOOP && errno != ENOTDIR) return false;
    const int error = errno;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? error : ENOTDIR;
      return false;
    }
    if (FollowedLink(dir, name, st)) {
      fd = OpenDirectoryAt(dir, name, true);
      if (fd < 0) return false;
      *out = Dir(fd, true);
      return true;
    }
    if (intent == Intent::kRead) {
      errno = ENOENT;
      return false;
    }
    if (!RemoveLink(dir, name, shown)) return false;
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  errno = ELOOP;
  return false;
}

// The folder that holds the last of parts, walked from root.
bool OpenParent(int root, const std::vector<std::string>& parts, Intent intent, bool create_missing,
                Dir* out) {
  // The root is borrowed, so dropping or replacing current leaves the caller's descriptor open.
  // The loop stops before the last component; with a single component the result is the root
  // itself, not owned.
  Dir current(root, false);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Dir next;
    if (!StepInto(current.fd(), parts[i], Joined(parts, i + 1), intent, create_missing, &next)) return false;
    current = std::move(next);
  }
  *out = std::move(current);
  return true;
}

long OpenAt2(int root, const char* path, int flags, unsigned mode) {
  // Zeroed first because the kernel rejects fields it does not expect, and a mode given without
  // O_CREAT is refused with EINVAL.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Errors read as "openat2 cannot be used here", such as ENOSYS from a kernel without it or EPERM
// from a sandbox filter. The caller then stops trying it for the rest of the process.
bool KernelResolverMissing(int error) {
  return error == ENOSYS || error == EPERM || error == E2BIG || error == EINVAL;
}

// Opening a folder read-only succeeds on Linux, so it has to be turned down afterwards. The File
// takes the descriptor first, which leaves errno to be set after Close, where closing cannot
// overwrite it.
File Checked(int fd) {
  File file{UniqueHandle(fd)};
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)file.Close();  // a folder, just opened: nothing written to lose
    errno = EISDIR;
    return File();
  }
  return file;
}

// Opens the last component from its parent, with O_NOFOLLOW already in flags. For a write that
// meets a link, round 0 removes it and round 1 opens again: a creating disposition makes a real
// file, one that needs an existing file ends with ENOENT. A second link in round 1 ends the
// attempt.
File WalkOpen(const std::vector<std::string>& parts, const std::string& shown, int flags, unsigned mode,
              bool writes, int root) {
  Dir parent;
  if (!OpenParent(root, parts, writes ? Intent::kWrite : Intent::kRead, false, &parent)) return File();
  const std::string& name = parts.back();
  for (int round = 0; round < 2; ++round) {
    int fd;
    do {
      fd = ::openat(parent.fd(), name.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return Checked(fd);
    // O_EXCL meets a link as an existing entry, O_NOFOLLOW as ELOOP.
    if (errno != ELOOP && !(errno == EEXIST && (flags & O_EXCL))) return File();
    const int error = errno;
    struct stat st;
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return File();
    if (!S_ISLNK(st.st_mode)) {
      // With O_EXCL a real file stands here, and the caller gets its EEXIST back.
      errno = error;
      return File();
    }
    if (!writes) {
      errno = ENOENT;
      return File();
    }
    if (round == 1 || !RemoveLink(parent.fd(), name, shown)) return File();
  }
  errno = ELOOP;
  return File();
}

}  // namespace

void SetBeneathOptions(const BeneathOptions& options) {
  g_follow_directory_links = options.follow_directory_links;
  g_use_kernel_resolver = options.use_kernel_resolver;
}

BeneathOptions GetBeneathOptions() {
  BeneathOptions options;
  options.follow_directory_links = g_follow_directory_links;
  options.use_kernel_resolver = g_use_kernel_resolver;
  return options;
}

bool KernelResolverAvailable() {
  int state = g_kernel_resolver;
  if (state == 0) {
    // Probes with the same resolve flags as real opens, on a folder that is there on any system.
    // Two threads may both probe at first; they store the same kind of answer, so no lock is
    // needed.
    UniqueHandle root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueHandle probe(root.valid() ? OpenAt2(Descriptor(root), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)
                                    : kNoHandle);
    state = probe.valid() ? 1 : -1;
    g_kernel_resolver = state;
  }
  return state == 1;
}

void SetLinkReplacedCallback(LinkReplacedCallback callback) { g_link_replaced = callback; }

File system::OpenBeneath(std::string_view path, Access access, Disposition disposition, unsigned mode,
                         int root) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return File();
  // The walk depends on O_NOFOLLOW for the last component; openat2 refuses links through its
  // resolve flags anyway.
  const int flags = OpenFlags(access, disposition) | O_NOFOLLOW;
  // What O_TRUNC does on a read-only open is unspecified by POSIX, and Linux may really truncate,
  // so it is refused before anything is opened.
  if (access == Access::kRead && (flags & O_TRUNC)) {
    errno = EINVAL;
    return File();
  }
  // Rebuilt from the parts, so a "\\" in the caller's path has become "/" before the kernel sees
  // it.
  const std::string shown = Joined(parts, parts.size());
  if (g_use_kernel_resolver && KernelResolverAvailable()) {
    long fd = OpenAt2(root, shown.c_str(), flags, mode);
    if (fd >= 0) return Checked(static_cast<int>(fd));
    const int error = errno;
    if (KernelResolverMissing(error)) {
      g_kernel_resolver = -1;
    } else if (error != ELOOP && error != EXDEV && error != EEXIST) {
      // Nothing on the way was a link: the walk would end the same.
      return File();
    }
  }
  return WalkOpen(parts, shown, flags, mode, access != Access::kRead, root);
}

bool DeleteBeneath(std::string_view path, int root) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return false;
  Dir parent;
  // With kRead a linked parent is ENOENT, so the entry counts as already gone and nothing behind
  // the link is touched.
  if (!OpenParent(root, parts, Intent::kRead, false, &parent)) return errno == ENOENT;
  struct stat st;
  const bool link =
      ::fstatat(parent.fd(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  if (link) return RemoveLink(parent.fd(), parts.back(), Joined(parts, parts.size()));
  return ::unlinkat(parent.fd(), parts.back().c_str(), 0) == 0 || errno == ENOENT;
}

bool system::RenameBeneath(std::string_view from, std::string_view to, int root) {
  std::vector<std::string> from_parts, to_parts;
  if (!Split(from, &from_parts) || !Split(to, &to_parts)) return false;
  Dir from_dir, to_dir;
  // The source is walked first and read-only, so a missing source folder fails before any link on
  // the way to the target is replaced.
  if (!OpenParent(root, from_parts, Intent::kRead, false, &from_dir) ||
      !OpenParent(root, to_parts, Intent::kWrite, false, &to_dir))
    return false;
  struct stat st;
  // Has to be asked before the rename; afterwards the name belongs to the moved entry.
  const bool over_link =
      ::fstatat(to_dir.fd(), to_parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  if (::renameat(from_dir.fd(), from_parts.back().c_str(), to_dir.fd(), to_parts.back().c_str()) != 0)
    return false;
  // The rename replaced the link itself.
  LinkReplacedCallback callback = g_link_replaced;
  if (over_link && callback) callback(Joined(to_parts, to_parts.size()));
  return true;
}

bool system::CreateDirectoriesBeneath(std::string_view path, bool with_last, int root) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return false;
  // For "a/b/c.txt" this leaves a and a/b. A lone "c.txt" leaves nothing to make, and the call
  // succeeds.
  if (!with_last) parts.pop_back();
  Dir current(root, false);
  for (size_t i = 0; i < parts.size(); ++i) {
    Dir next;
    // A failure midway leaves the folders made so far in place.
    if (!StepInto(current.fd(), parts[i], Joined(parts, i + 1), Intent::kWrite, true, &next)) return false;
    current = std::move(next);
  }
  return true;
}

bool system::CreateDirectoryBeneath(std::string_view path, int root) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return false;
  Dir parent;
  if (!OpenParent(root, parts, Intent::kWrite, false, &parent)) return false;
  Dir made;
  // Only the last folder may be created; a missing parent has already failed with ENOENT. The
  // descriptor in made just proves that a folder is there and is closed on return.
  return StepInto(parent.fd(), parts.back(), Joined(parts, parts.size()), Intent::kWrite, true, &made);
}

bool RemoveEmptyDirectoryBeneath(std::string_view path, int root) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return false;
  Dir parent;
  if (!OpenParent(root, parts, Intent::kRead, false, &parent)) return false;
  // AT_REMOVEDIR makes the kernel refuse links and files (ENOTDIR) and folders with content.
  // Unlike DeleteBeneath, a missing entry is a failure here.
  return ::unlinkat(parent.fd(), parts.back().c_str(), AT_REMOVEDIR) == 0;
}

// lstat below root: a link is reported as a link, except a followed one.
static bool StatBeneath(std::string_view path, struct stat* st, int root) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return false;
  Dir parent;
  if (!OpenParent(root, parts, Intent::kRead, false, &parent)) return false;
  const std::string& name = parts.back();
  if (::fstatat(parent.fd(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Overwrites the link's data with its target's, so a followed link looks like a plain folder to
  // every caller below.
  if (FollowedLink(parent.fd(), name, *st)) return ::fstatat(parent.fd(), name.c_str(), st, 0) == 0;
  return true;
}

bool IsLinkBeneath(std::string_view path, int root) {
  struct stat st;
  return StatBeneath(path, &st, root) && S_ISLNK(st.st_mode);
}

bool FileExistsBeneath(std::string_view path, int root) {
  struct stat st;
  return StatBeneath(path, &st, root) && S_ISREG(st.st_mode);
}

bool DirectoryExistsBeneath(std::string_view path, int root) {
  struct stat st;
  return StatBeneath(path, &st, root) && S_ISDIR(st.st_mode);
}

bool FileSizeBeneath(std::string_view path, uint64_t* size, int root) {
  struct stat st;
  if (!StatBeneath(path, &st, root)) return false;
  if (!S_ISREG(st.st_mode)) {
    // Links and special files such as sockets are reported as absent. The caller's size is left
    // alone on failure.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileHasOtherNamesBeneath(std::string_view path, int root) {
  struct stat st;
  // The count includes the name at path, so 2 means one other name.
  return StatBeneath(path, &st, root) && S_ISREG(st.st_mode) && st.st_nlink > 1;
}

bool SyncDirectoryOfBeneath(std::string_view path, int root) {
  std::vector<std::string> parts;
  if (!Split(path, &parts)) return false;
  Dir parent;
  if (!OpenParent(root, parts, Intent::kRead, false, &parent)) return false;
  // For a path of one component the parent is the root, possibly AT_FDCWD, which fsync does not
  // accept. Opening "." gives a real descriptor for the same folder.
  if (!parent.owned()) {
    int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    parent = Dir(fd, true);
  }
  return ::fsync(parent.fd()) == 0;
}

}  // namespace brimvale::platform
