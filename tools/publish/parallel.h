// Work spread over threads, and a progress line for a terminal while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brimvale::tools::publish {

// Prints "PHASE: n/N files, x/X MiB" to STREAM every 200 ms and once at the end; a null stream
// prints nothing. Add() may be called from any thread.
class Progress {
 public:
  Progress(std::FILE* stream, const char* phase, uint64_t total_items, uint64_t total_bytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Add(uint64_t items, uint64_t bytes) {
    items_ += items;
    bytes_ += bytes;
  }

 private:
  void Loop();
  void Print();

  std::FILE* stream_;
  const char* phase_;
  uint64_t total_items_, total_bytes_;
  std::atomic<uint64_t> items_{0}, bytes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Runs fn(0..count-1) on `jobs` threads (the caller's among them), each index once; the first
// failure stops the rest and its message lands in *error.
[[nodiscard]] bool RunParallel(size_t count, unsigned jobs,
                               const std::function<bool(size_t, std::string*)>& fn, std::string* error);

}  // namespace brimvale::tools::publish
