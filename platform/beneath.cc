#include "platform/beneath.h"

#include <cerrno>

#include "platform/beneath_system.h"

namespace brimvale::platform {
namespace {

// What could not be written is remembered for messages (file.h); a path below another root
// than the current directory has no full path to give.
void NoteBeneathFailure(std::string_view path, int root) {
  if (root == kCurrentDirectoryRoot) NoteWriteFailure(path, errno);
}

}  // namespace

File OpenBeneath(std::string_view path, Access access, Disposition disposition, unsigned mode, int root) {
  File file = system::OpenBeneath(path, access, disposition, mode, root);
  if (!file.valid() && (access != Access::kRead || disposition != Disposition::kOpenExisting))
    NoteBeneathFailure(path, root);
  return file;
}

bool RenameBeneath(std::string_view from, std::string_view to, int root) {
  if (system::RenameBeneath(from, to, root)) return true;
  NoteBeneathFailure(to, root);
  return false;
}

bool CreateDirectoriesBeneath(std::string_view path, bool with_last, int root) {
  if (system::CreateDirectoriesBeneath(path, with_last, root)) return true;
  NoteBeneathFailure(path, root);
  return false;
}

bool CreateDirectoryBeneath(std::string_view path, int root) {
  if (system::CreateDirectoryBeneath(path, root)) return true;
  NoteBeneathFailure(path, root);
  return false;
}

}  // namespace brimvale::platform
