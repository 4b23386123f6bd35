// Transfers from the update host: the size of a remote file, small files into memory with a
// simulated progress, and resumable downloads to disk with real progress.
// Runs on the calling thread; results are libcurl codes unless said otherwise. Nothing here
// writes to the journal: the callers do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "network/curl_easy.h"

namespace brimvale {

// A memory answer larger than this is refused (the transfer fails with CURLE_WRITE_ERROR):
// the files fetched into memory are a few kilobytes.
inline constexpr size_t kMaxBufferedBody = 16 * 1024 * 1024;

// 0 with *size set, a libcurl code, or -1 when the server reports no length. Leaves the handle
// ready for a normal GET.
[[nodiscard]] int QueryRemoteSize(CurlEasy& handle, const std::string& url, int64_t* size);

// Fetches MakeUniqueUrl(url) into *buffer, up to 3 attempts, each into an emptied buffer; a
// second attempt waits 100 ms first, a third 200 ms (QueryRemoteSize's attempts too).
// While it runs, `listener` (may be null) sees a simulated progress that would reach 100 %
// after about three time-outs; it sees 0.0 first and 1.0 last. timeout_seconds >= 1.
[[nodiscard]] CURLcode FetchToBuffer(CurlEasy& handle, const std::string& url, std::string* buffer,
                                     int timeout_seconds, ProgressListener* listener);

// Percent per second of that simulated progress.
int SimulatedProgressStep(int timeout_seconds);

// Downloads MakeUniqueUrl(url) to `path`, resuming at the end of what is already there, and
// keeps resuming while attempts make progress (three attempts in a row without a byte end it).
// False without a transfer when the server gives no size, the file cannot be opened, or the
// free space is below the whole size; true without one when the file already has that size.
[[nodiscard]] bool DownloadToFile(CurlEasy& handle, const std::string& url, const std::string& path,
                                  ProgressListener* listener);

// Tests only: replaces the free-space query of DownloadToFile (null restores the real one).
using FreeSpaceQuery = bool (*)(std::string_view directory, uint64_t* bytes);
void SetFreeSpaceQueryForTesting(FreeSpaceQuery query);

}  // namespace brimvale
