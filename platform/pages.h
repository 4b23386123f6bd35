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

// Hands the memory behind whole pages of what AllocatePages returned back to the system while
// they stay usable: touched again, they hold zeros or their old bytes. For the part of a buffer
// that is used up.
void DiscardPages(void* pages, size_t size);

}  // namespace brimvale::platform
