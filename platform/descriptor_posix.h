// The descriptor behind a platform object, for the POSIX side of the platform layer and for
// the maker's tools, which stay Linux programs. Nothing else includes this header.
#pragma once

#include "platform/file.h"
#include "platform/handle.h"

namespace brimvale::platform {

inline int Descriptor(const UniqueHandle& handle) { return static_cast<int>(handle.get()); }
inline int Descriptor(const File& file) { return Descriptor(file.handle_); }

}  // namespace brimvale::platform
