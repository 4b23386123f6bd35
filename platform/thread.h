// Threads: the identity of the calling thread.
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstdint>

namespace brimvale::platform {

// The kernel's id of the calling thread (never 0).
uint32_t CurrentThreadId();

}  // namespace brimvale::platform
