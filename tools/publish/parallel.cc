/*
 * Runs numbered work items on several threads and redraws one terminal line from a further thread.
 * The workers of RunParallel share an atomic counter, a failure flag and a mutex for the message.
 * Progress keeps its totals in atomics, so adding to them does not wait for the printing.
 */
#include "tools/publish/parallel.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace brimvale::tools::publish {

Progress::Progress(std::FILE* stream, const char* phase, uint64_t total_items, uint64_t total_bytes)
    : stream_(stream), phase_(phase), total_items_(total_items), total_bytes_(total_bytes) {
  if (stream_) thread_ = std::thread([this] { Loop(); });
}

Progress::~Progress() {
  if (!stream_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
  Print();
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

void Progress::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done_) {
    Print();
    // The wait gives up mutex_, so the destructor can set done_ and wake this thread before the
    // 200 ms are over.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void Progress::Print() {
  std::fprintf(stream_, "\r%s: %llu/%llu files, %.1f/%.1f MiB   ", phase_,
               static_cast<unsigned long long>(items_.load()), static_cast<unsigned long long>(total_items_),
               bytes_.load() / 1048576.0, total_bytes_ / 1048576.0);
  std::fflush(stream_);
}

bool RunParallel(size_t count, unsigned jobs, const std::function<bool(size_t, std::string*)>& fn,
                 std::string* error) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  auto worker = [&] {
    std::string message;
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= count || failed.load()) return;
      if (!fn(i, &message)) {
        std::lock_guard<std::mutex> lock(error_mutex);
        // A later failure finds the flag already set and leaves the first message alone.
        if (!failed.exchange(true)) *error = message;
        return;
      }
    }
  };
  // With 8 jobs and 3 items, two threads start beside the caller; with 0 jobs the caller does
  // everything.
  unsigned n = static_cast<unsigned>(std::min<size_t>(jobs, count));
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  return !failed.load();
}

}  // namespace brimvale::tools::publish
