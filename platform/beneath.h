// Files below one directory (the game directory), reached without following links.
//
// Paths are relative to the root ("data\\a.txt" or "data/a.txt"; either separator; "."
// components are dropped); an absolute path, an empty or ".." component, or a path that names
// nothing is refused with EINVAL. Nothing here writes, truncates,
// changes the mode of, renames or deletes anything through a link:
// - a link standing where a write needs a file or a folder is removed (the link itself, never
//   its target) and a real file or folder takes its place; the link-replaced callback hears
//   of each one;
// - reads, checks and deletes take a link for an absent entry (a delete removes the link
//   itself when it is the last component, and the callback hears of that too).
// With follow_directory_links, a link to a folder that is owned by the user running us (the
// player made it) is followed like a folder; links to files are never followed.
//
// The kernel's resolver (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) takes the
// common case in one call; where it is missing, or a link is met, the path is walked one
// component at a time with O_NOFOLLOW.
//
// Thread-safety: every call may run on any thread; the options and the callback are
// process-wide and meant to be set before a session starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace brimvale::platform {

// The root of relative paths when none is given: the current directory.
inline constexpr int kCurrentDirectoryRoot = -100;  // AT_FDCWD

struct BeneathOptions {
  bool follow_directory_links = false;
  // Tests switch the kernel's resolver off to exercise the component walk.
  bool use_kernel_resolver = true;
};
void SetBeneathOptions(const BeneathOptions& options);
BeneathOptions GetBeneathOptions();

// Whether openat2 with the flags above works here (probed once).
bool KernelResolverAvailable();

// Hears of every link removed to make way (path relative to the root, "/" separated).
// Called on the thread of the call that removed it; null: nobody listens.
using LinkReplacedCallback = void (*)(const std::string& path);
void SetLinkReplacedCallback(LinkReplacedCallback callback);

// File::Open below root. Write access replaces a link at the path; read access fails with
// ENOENT there. Missing parent folders are not created (ENOENT), linked ones are replaced
// (write access) or absent (read access).
[[nodiscard]] File OpenBeneath(std::string_view path, Access access, Disposition disposition,
                               unsigned mode = 0644, int root = kCurrentDirectoryRoot);

// True also when nothing was there (or only a link in the way of its folder). A link at the
// path is removed itself, and the callback hears of it.
bool DeleteBeneath(std::string_view path, int root = kCurrentDirectoryRoot);
// Atomically replaces `to` (a link at `to` is replaced, not followed).
[[nodiscard]] bool RenameBeneath(std::string_view from, std::string_view to,
                                 int root = kCurrentDirectoryRoot);
// True when a folder is there afterwards; a link in its place is replaced.
[[nodiscard]] bool CreateDirectoryBeneath(std::string_view path, int root = kCurrentDirectoryRoot);
// Every folder named by the text before each separator of path, then path itself when
// with_last.
bool CreateDirectoriesBeneath(std::string_view path, bool with_last, int root = kCurrentDirectoryRoot);
// Removes an empty folder (never a link or a file); true when removed.
[[nodiscard]] bool RemoveEmptyDirectoryBeneath(std::string_view path, int root = kCurrentDirectoryRoot);

// Whether a link stands at path (a followed one is its folder, not a link).
bool IsLinkBeneath(std::string_view path, int root = kCurrentDirectoryRoot);
bool FileExistsBeneath(std::string_view path, int root = kCurrentDirectoryRoot);  // a real file
bool DirectoryExistsBeneath(std::string_view path, int root = kCurrentDirectoryRoot);
[[nodiscard]] bool FileSizeBeneath(std::string_view path, uint64_t* size, int root = kCurrentDirectoryRoot);
// A real file at path that has other names too (hard links, perhaps outside root).
bool FileHasOtherNamesBeneath(std::string_view path, int root = kCurrentDirectoryRoot);
// Makes the directory entry of path durable (fsync of its folder).
[[nodiscard]] bool SyncDirectoryOfBeneath(std::string_view path, int root = kCurrentDirectoryRoot);

}  // namespace brimvale::platform
