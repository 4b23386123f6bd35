// The memory the download pipeline's units hold (pipeline_internal.h).
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "patch/pipeline_internal.h"
#include "platform/pages.h"

namespace brimvale::patch {

// Memory for the units' bytes, taken from the system in steps of 64 KiB. Up to kPoolBytes
// of given-back buffers of at most kPooledSize wait for a unit of the same size; the rest goes
// back at once. With many threads freeing large buffers the allocator would keep their memory
// instead, and the process would grow far past the bytes it has in flight; the large items'
// buffers would sit here outside the in-flight bound.
class BufferPool {
 public:
  static constexpr size_t kStep = 64u << 10;
  static constexpr size_t kPoolBytes = 16u << 20;
  static constexpr size_t kPooledSize = 4u << 20;

  static size_t Rounded(uint64_t size) {
    return static_cast<size_t>((std::max<uint64_t>(size, 1) + kStep - 1) / kStep * kStep);
  }
  uint8_t* Take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = free_.find(size);
      if (it != free_.end()) {
        uint8_t* p = it->second;
        free_.erase(it);
        pooled_ -= size;
        return p;
      }
    }
    return static_cast<uint8_t*>(platform::AllocatePages(size));
  }
  void Give(uint8_t* p, size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (size <= kPooledSize && pooled_ + size <= kPoolBytes) {
        free_.emplace(size, p);
        pooled_ += size;
        return;
      }
    }
    platform::FreePages(p, size);
  }
  ~BufferPool() {
    for (auto& [size, p] : free_) platform::FreePages(p, size);
  }

 private:
  std::mutex mutex_;
  std::multimap<size_t, uint8_t*> free_;
  size_t pooled_ = 0;
};

namespace pipeline_detail {
namespace {

BufferPool& Pool() {
  PipelineState& state = Settings();
  std::lock_guard<std::mutex> guard(state.buffers_lock);
  if (!state.buffers) state.buffers = std::make_shared<BufferPool>();
  return *state.buffers;
}

}  // namespace

bool Buffer::allocate(uint64_t size) {
  reset();
  if (size > SIZE_MAX - BufferPool::kStep) return false;
  size_ = BufferPool::Rounded(size);
  data_ = Pool().Take(size_);
  if (!data_) size_ = 0;
  return data_ != nullptr;
}

void Buffer::reset() {
  if (data_) Pool().Give(data_, size_);
  data_ = nullptr;
  size_ = 0;
  discarded_ = 0;
}

size_t Buffer::DiscardStart(size_t used) {
  const size_t end = std::min(used, size_) / BufferPool::kStep * BufferPool::kStep;
  if (!data_ || end <= discarded_) return 0;
  platform::DiscardPages(data_ + discarded_, end - discarded_);
  const size_t handed_back = end - discarded_;
  discarded_ = end;
  return handed_back;
}

}  // namespace pipeline_detail
}  // namespace brimvale::patch
