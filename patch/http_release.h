// A release served as static files by any web server or CDN, read over HTTP(S) with libcurl.
//
// Layout below a base URL: <base>/current holds one line naming the current release folder;
// <base>/<name>/ holds main.dir, main.pack, main.packblock (and the signed release manifest).
// Version folders never change once published, so caches may keep them; a session reads
// `current` once and then stays on that folder, so it never mixes two versions' files.
//
// Every reply comes from outside: sizes are capped, a range request must be answered with
// exactly the range asked for (206 and a matching Content-Range), and an answer of the whole
// file (200) is a failed request, never accepted data. Redirects are followed by hand, each
// target checked first; a busy server (429, 502, 503, 504, with Retry-After honoured within a
// bound) and a reply cut short are asked again after the engine's back-off.
//
// Thread-safety: one HttpRelease is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "patch/backoff.h"
#include "patch/protocol.h"

namespace brimvale::patch {

inline constexpr size_t kMaxPointerFileSize = 256;
inline constexpr size_t kMaxReleaseNameLength = 64;
inline constexpr size_t kMaxRangeRequestsInFlight = 8;
inline constexpr int kMaxRedirects = 5;

struct HttpReleaseOptions {
  std::string base_url;  // http(s)://host[:port][/path], with or without a final "/"
  std::string ca_file;   // extra CA certificates beside the system's store; empty: none
  uint32_t connect_ms = 30000;
  // A transfer slower than low_speed_bytes per second for low_speed_seconds fails.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 30;
  // Tries again after a busy answer or a reply cut short, with growing pauses.
  int busy_retries = kBackoffRetries;
  // Asked about every 100 ms while transfers run; true aborts them (a stop request).
  std::function<bool()> cancelled;
};

// Whether the engine may fetch from url: http:// or https:// with a host; plain http:// only
// for a loopback host, when allow_plain_http is set, or when a release key verifies content.
bool http_url_allowed(const std::string& url, bool allow_plain_http, bool have_release_key);

// Whether a redirect from below base may be followed to target: the target passes the rule
// the base passed (TLS stays TLS; plain http to another host than loopback only when the base
// was let in that way).
bool http_redirect_allowed(const std::string& base, const std::string& target);

// A release name as `current` may hold it: 1 to 64 of A-Z a-z 0-9 "_" "-".
bool valid_release_name(const std::string& name);

class HttpRelease {
 public:
  explicit HttpRelease(HttpReleaseOptions options);
  ~HttpRelease();
  HttpRelease(const HttpRelease&) = delete;
  HttpRelease& operator=(const HttpRelease&) = delete;

  // Reads <base>/current and fixes the folder for this object's life. true on success.
  bool ResolveCurrent();
  // Uses the folder name given (a test, or a session that already read the pointer).
  bool UseFolder(const std::string& name);
  const std::string& folder() const { return folder_; }

  // GET of a file of the folder into *out, refused above max_bytes. true when the whole file
  // arrived with status 200.
  bool GetFile(const char* name, size_t max_bytes, std::string* out);

  // Reads length bytes at offset of one file of the folder with a range request.
  bool GetRange(const char* name, uint64_t offset, uint32_t length, uint8_t* out);

  // Reads the ranges of main.pack (kWhichPack) or main.packblock (kWhichPackblock) back to
  // back into buffer (capacity bytes), adjacent ranges joined into one request and several
  // requests in flight. Returns the total length, or -1 when any request failed.
  long long ReadRanges(int which, const Range* ranges, uint32_t count, uint8_t* buffer, size_t capacity);

  // Milliseconds of a small request (the first bytes of main.dir), -1 when it failed: what the
  // speed test ranks URLs by.
  long long ProbeMs();

  // The HTTP status of the last GetFile (0 when none arrived).
  long last_status() const { return last_status_; }
  // The result code of the last failed request (kResultHttp..., or 28 for a time-out or a
  // lost connection); 0 after a success.
  Result failure_code() const { return failure_code_; }

  // Requests made and body bytes received so far.
  uint64_t requests() const { return requests_; }
  uint64_t bytes_received() const { return bytes_received_; }
  // The last failure, for the patch log ("" when none).
  const std::string& last_error() const { return last_error_; }

 private:
  struct Transfer;
  struct Handles;

  std::string UrlOf(const char* name) const;
  void Configure(void* easy) const;
  // Runs the transfers, again after a pause while the server is busy or cut a reply short.
  bool RunTransfers(Transfer* transfers, size_t count);
  // One try of all of them: null, or the transfer that failed.
  Transfer* RunTransfersOnce(Transfer* transfers, size_t count);

  HttpReleaseOptions options_;
  std::string base_;  // ends in "/"
  std::string folder_;
  std::unique_ptr<Handles> handles_;
  uint64_t requests_ = 0;
  uint64_t bytes_received_ = 0;
  std::string last_error_;
  long last_status_ = 0;
  Result failure_code_ = kResultSuccess;
};

}  // namespace brimvale::patch
