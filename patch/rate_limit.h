// The download rate limit: every byte the engine fetches, from a patch server or a web server,
// passes one process-wide limiter, so the session as a whole stays within the player's rate.
//
// Thread-safety: RateLimiter is not thread-safe; the process-wide functions are, from any
// thread (parallel transfers share the one limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brimvale::patch {

// Paces a stream to a rate: a schedule of when the bytes taken so far may have arrived. A
// stream that was idle may run ahead by kBurst; beyond that, Take says how long to wait.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kBurst = std::chrono::milliseconds(100);

  explicit RateLimiter(uint64_t bytes_per_second = 0);  // 0: no limit

  uint64_t rate() const { return bytes_per_second_; }
  // Counts bytes that arrived at now; returns how long to wait before receiving more.
  Clock::duration Take(uint64_t bytes, Clock::time_point now);

 private:
  uint64_t bytes_per_second_;
  Clock::time_point due_{};  // when the bytes taken so far are paid for
  bool started_ = false;
};

// The limit in bytes a second; 0 for none. Set before a session starts.
void set_download_rate_limit(uint64_t bytes_per_second);
uint64_t download_rate_limit();

// The most a single receive should take under the limit, so one wait stays short: at most
// wanted, at least 1.
size_t download_piece(size_t wanted);

// Counts bytes that arrived and waits as the limit asks. false when the network was switched
// off (a stop) during the wait: the caller gives up as for any interrupted read.
bool pace_download(size_t bytes);

// The low-speed rule's threshold under the limit: never more than half the limit, so the
// engine's own pacing never fails a reply while a server slower than that still does.
uint32_t low_speed_threshold(uint32_t configured);

// A rate as the command line takes it: a decimal number of KiB/s, or with a suffix k (KiB/s),
// m (MiB/s) or g (GiB/s), either case, as curl reads its rates. false for anything else.
bool parse_download_rate(const char* text, uint64_t* bytes_per_second);

}  // namespace brimvale::patch
