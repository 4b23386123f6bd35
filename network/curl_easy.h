// The transfer client's handle and its set-up: one libcurl easy handle per host attempt, the
// defaults every transfer gets, and the URLs of the update host.
// Not thread-safe: a handle belongs to the thread that made it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace brimvale {

struct ConnectionSettings;

// Holder of one easy handle; the handle may be null (every call on it then fails with
// CURLE_BAD_FUNCTION_ARGUMENT, like any other transfer failure).
class CurlEasy {
 public:
  CurlEasy();  // also sets CURLOPT_NOSIGNAL: time-outs must not raise signals in a threaded program
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_; }

  // The status of the response whose headers are arriving (redirect checks).
  long header_status = 0;

 private:
  CURL* handle_;
};

// How transfers report progress. OnProgress may be called from the simulated-progress timer's
// thread as well as from the transferring thread.
class ProgressListener {
 public:
  virtual void OnProgress(float fraction) = 0;  // 0.0 to 1.0
  virtual ~ProgressListener() = default;
};

using WriteFunction = size_t (*)(char* data, size_t size, size_t count, void* user);

// Follow redirects (at most 5, each target checked by RedirectAllowed before it is asked);
// the user agent the update host has always seen.
void ApplyDefaults(CurlEasy& handle);

// Whether a redirect from url to target (as the server wrote it) may be followed: the target
// is what a base may be, http:// or https:// (https:// once url is), with a host written as a
// name, a dotted address of four decimal numbers or a bracketed IPv6 address, without user
// information. A relative target keeps the host and is allowed.
bool RedirectAllowed(const std::string& url, const std::string& target);

// The time-outs BuildRemoteBaseUrl sets from the remote settings: the whole transfer's (at least
// 5 s) and, for ftp with a configured time-out, the server's response time-out (-1: not set).
struct RemoteTimeouts {
  int transfer = 5;
  int ftp_response = -1;
};
RemoteTimeouts RemoteTimeoutsFor(const ConnectionSettings& remote);

// "scheme://host[:port]/" of update host `host_index` (0: host, 1: host2) from the remote
// settings, with the transfer time-out (at least 5 s) set on the handle and handed back, and
// the login when one is configured. Empty, and nothing set, when host 1 does not exist.
std::string BuildRemoteBaseUrl(CurlEasy& handle, const ConnectionSettings& remote, int host_index,
                               int* timeout_seconds);

// url + "?" + a token that differs on every call (32 lowercase hex digits), so no cache answers.
std::string MakeUniqueUrl(const std::string& url);

[[nodiscard]] CURLcode SetStringOption(CurlEasy& handle, CURLoption option, const std::string& text);

// Sets the write function and, only when that worked, its user data. (null, null) detaches.
[[nodiscard]] CURLcode SetWriter(CurlEasy& handle, WriteFunction function, void* user);

}  // namespace brimvale
