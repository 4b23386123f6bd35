#include "patch/rate_limit.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "patch/engine_state.h"
#include "patch/session.h"
#include "platform/time.h"

namespace brimvale::patch {
namespace {

RateLimitState& State() { return engine_state().process.rate_limit; }

constexpr uint32_t kWaitSliceMs = 50;  // a stop request is noticed within this

}  // namespace

RateLimiter::RateLimiter(uint64_t bytes_per_second) : bytes_per_second_(bytes_per_second) {}

RateLimiter::Clock::duration RateLimiter::Take(uint64_t bytes, Clock::time_point now) {
  if (bytes_per_second_ == 0) return Clock::duration::zero();
  // Idle time earns at most one burst: the schedule never lags now by more than that.
  if (!started_ || due_ < now - kBurst) due_ = now - kBurst;
  started_ = true;
  const auto cost =
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(bytes_per_second_));
  due_ += std::chrono::duration_cast<Clock::duration>(cost);
  return due_ > now ? due_ - now : Clock::duration::zero();
}

void set_download_rate_limit(uint64_t bytes_per_second) {
  RateLimitState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.limiter = RateLimiter(bytes_per_second);
  s.bytes_per_second = bytes_per_second;
}

uint64_t download_rate_limit() { return State().bytes_per_second; }

size_t download_piece(size_t wanted) {
  const uint64_t rate = download_rate_limit();
  if (rate == 0) return wanted;
  return static_cast<size_t>(std::clamp<uint64_t>(rate / 8, 1, wanted == 0 ? 1 : wanted));
}

bool pace_download(size_t bytes) {
  RateLimitState& s = State();
  if (s.bytes_per_second == 0) return true;
  RateLimiter::Clock::duration wait;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    wait = s.limiter.Take(bytes, RateLimiter::Clock::now());
  }
  const auto end = RateLimiter::Clock::now() + wait;
  for (auto now = RateLimiter::Clock::now(); now < end; now = RateLimiter::Clock::now()) {
    if (session_stop_requested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    platform::SleepMilliseconds(static_cast<uint32_t>(std::min<long long>(left, kWaitSliceMs)));
  }
  return !session_stop_requested();
}

uint32_t low_speed_threshold(uint32_t configured) {
  const uint64_t rate = download_rate_limit();
  if (rate == 0) return configured;
  return static_cast<uint32_t>(std::min<uint64_t>(configured, std::max<uint64_t>(1, rate / 2)));
}

bool parse_download_rate(const char* text, uint64_t* bytes_per_second) {
  const std::string s = text ? text : "";
  // Digits, at most one point among them (not first), then at most one suffix letter.
  uint64_t whole = 0, fraction = 0, fraction_scale = 1;
  size_t at = 0;
  bool point = false;
  for (; at < s.size() &&
         (std::isdigit(static_cast<unsigned char>(s[at])) || (s[at] == '.' && at > 0 && !point));
       ++at) {
    if (s[at] == '.') {
      point = true;
    } else if (!point) {
      whole = whole * 10 + static_cast<uint64_t>(s[at] - '0');
    } else if (fraction_scale < 1000000) {
      fraction = fraction * 10 + static_cast<uint64_t>(s[at] - '0');
      fraction_scale *= 10;
    }
    if (whole > (uint64_t{1} << 32)) return false;
  }
  if (at == 0 || s.size() > at + 1) return false;
  uint64_t unit = 1024;  // no suffix: KiB/s
  if (s.size() == at + 1) {
    switch (std::tolower(static_cast<unsigned char>(s.back()))) {
      case 'k': unit = 1024; break;
      case 'm': unit = 1024 * 1024; break;
      case 'g': unit = 1024 * 1024 * 1024; break;
      default: return false;
    }
  }
  *bytes_per_second = whole * unit + fraction * unit / fraction_scale;
  return true;
}

}  // namespace brimvale::patch
