// Memory taken from the system in whole pages, zero-filled: for large buffers that many
// threads give back, which the heap would keep while the system takes them back at once.
// Thread-safe.
#pragma once

#include <cstddef>

namespace brimvale::platform {

// size bytes (rounded up to whole pages by the system); null when the system refuses.
void* AllocatePages(size_t size);

// Gives back what AllocatePages returned, with the same size.
void FreePages(void* pages, size_t size);

}  // namespace brimvale::platform
