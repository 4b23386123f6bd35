// What each system's beneath_*.cc gives the shared part of beneath.h (beneath.cc): the calls
// without the note of what could not be written. Only for platform/.
#pragma once

#include <string_view>

#include "platform/beneath.h"

namespace brimvale::platform::system {

[[nodiscard]] File OpenBeneath(std::string_view path, Access access, Disposition disposition, unsigned mode,
                               int root);
[[nodiscard]] bool RenameBeneath(std::string_view from, std::string_view to, int root);
bool CreateDirectoriesBeneath(std::string_view path, bool with_last, int root);
[[nodiscard]] bool CreateDirectoryBeneath(std::string_view path, int root);

}  // namespace brimvale::platform::system
