#include "network/transfer.h"

#include <atomic>

#include "platform/time.h"
#include "platform/timer.h"

namespace brimvale {
namespace {

size_t AppendWriter(char* data, size_t size, size_t count, void* user) {
  auto* buffer = static_cast<std::string*>(user);
  size_t bytes = size * count;
  // The subtraction cannot wrap: the buffer starts each attempt empty, and each append has to pass
  // this test. A return value other than the byte count makes libcurl fail the transfer.
  if (bytes > kMaxBufferedBody - buffer->size()) return 0;  // aborts the attempt
  buffer->append(data, bytes);
  return bytes;
}

size_t DiscardWriter(char*, size_t size, size_t count, void*) { return size * count; }

// A failed attempt is not repeated at once: the next waits 100 ms, the one after 200 ms, the
// back-off the update check's passes start with, so a host that refuses is not hammered.
constexpr uint32_t kFirstRetryPauseMs = 100;

void PauseBeforeAttempt(int attempt) {
  if (attempt > 0) platform::SleepMilliseconds(kFirstRetryPauseMs << (attempt - 1));
}

struct SimulatedProgress {
  std::atomic<int> counter{0};
  int step = 0;
  ProgressListener* listener = nullptr;

  void Tick() {
    int value = counter.load();
    if (value >= 100) return;
    value = std::min(value + step, 100);
    counter.store(value);
    if (listener) listener->OnProgress(static_cast<float>(value * 0.01));
  }
};

}  // namespace

int QueryRemoteSize(CurlEasy& handle, const std::string& url, int64_t* size) {
  CURL* curl = handle.get();
  // The handle is reused: without the new URL it would ask for the last one.
  if (CURLcode set = SetStringOption(handle, CURLOPT_URL, url); set != CURLE_OK) return set;
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardWriter);
  CURLcode code = CURLE_OK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    PauseBeforeAttempt(attempt);
    code = curl_easy_perform(curl);
    if (code == CURLE_OK) break;
  }
  (void)SetWriter(handle, nullptr, nullptr);  // pointer options are stored, never refused
  // Back to a normal GET for the next transfer on this handle.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  if (code != CURLE_OK) return code;

  curl_off_t length = -1;
  CURLcode info = curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (info != CURLE_OK) return info;
  *size = static_cast<int64_t>(length);
  return length == -1 ? -1 : 0;
}

int SimulatedProgressStep(int timeout_seconds) {
  if (timeout_seconds < 1) timeout_seconds = 1;
  // Integer division: a time-out of 10 gives 100 / 30 = 3, so the ticks report 0.03, 0.06 and so
  // on, and the 34th is capped at 1.0.
  return 100 / (3 * timeout_seconds);
}

CURLcode FetchToBuffer(CurlEasy& handle, const std::string& url, std::string* buffer, int timeout_seconds,
                       ProgressListener* listener) {
  // The handle is reused: without the new URL and writer it would fetch the last one elsewhere.
  CURLcode set = SetStringOption(handle, CURLOPT_URL, MakeUniqueUrl(url));
  if (set == CURLE_OK) set = SetWriter(handle, AppendWriter, buffer);
  if (set != CURLE_OK) return set;
  if (listener) listener->OnProgress(0.0f);

  SimulatedProgress progress;
  progress.step = SimulatedProgressStep(timeout_seconds);
  progress.listener = listener;
  // The first tick comes at once; Stop waits for a running tick, so `progress` outlives every
  // call and no tick overtakes the final 1.0.
  platform::Timer timer;
  // Without the timer's thread the fetch runs all the same, only without the simulated steps.
  (void)timer.Start(0, 1000, [&progress] { progress.Tick(); });

  CURLcode code = CURLE_OK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    PauseBeforeAttempt(attempt);
    buffer->clear();
    code = curl_easy_perform(handle.get());
    if (code == CURLE_OK) break;
  }
  timer.Stop();
  if (listener) listener->OnProgress(1.0f);
  (void)SetWriter(handle, nullptr, nullptr);  // pointer options are stored, never refused
  return code;
}

}  // namespace brimvale
