#include "platform/pages.h"
#include "platform/win32.h"

namespace brimvale::platform {

void* AllocatePages(size_t size) {
  if (size == 0) return nullptr;
  return ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreePages(void* pages, size_t) {
  if (pages != nullptr) ::VirtualFree(pages, 0, MEM_RELEASE);
}

// The pages stay committed: their content is no longer wanted, and unlocking pages that were
// never locked takes them out of the working set.
void DiscardPages(void* pages, size_t size) {
  if (pages == nullptr || size == 0) return;
  ::VirtualAlloc(pages, size, MEM_RESET, PAGE_READWRITE);
  ::VirtualUnlock(pages, size);
}

}  // namespace brimvale::platform
