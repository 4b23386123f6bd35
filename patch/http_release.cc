#include "patch/http_release.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "patch/backoff.h"
#include "patch/format.h"
#include "patch/rate_limit.h"
#include "patch/session_params.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "platform/trust_store.h"

namespace brimvale::patch {
namespace {

// Case-sensitive; a string shorter than the prefix compares unequal.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The status code of a status line ("HTTP/1.1 206 Partial Content"); 0 when it has none. The
// line comes from the server and is not terminated, so only its own n bytes are read.
long StatusOf(const char* line, size_t n) {
  const char* space = static_cast<const char*>(std::memchr(line, ' ', n));
  if (space == nullptr) return 0;
  long status = 0;
  // Reads at most three digits after the first space, so "HTTP/2 206" gives 206 and trailing text
  // is ignored.
  for (const char* p = space + 1; p < line + n && p < space + 4 && *p >= '0' && *p <= '9'; ++p)
    status = status * 10 + (*p - '0');
  return status;
}

// The host of an http(s) URL ("" when it has none or holds user information).
std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.find('@') != std::string::npos) return "";
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? "" : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!StartsWith(host, "127.")) return false;
  // Digits and dots only: a DNS name may also begin with "127." and resolve to another machine.
  return host.find_first_not_of("0123456789.") == std::string::npos;
}

// Parses "bytes FIRST-LAST/TOTAL" (value of Content-Range). false when malformed.
bool ParseContentRange(const char* value, size_t length, uint64_t* first, uint64_t* last) {
  std::string v(value, length);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
  size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  if (v.compare(i, 6, "bytes ") != 0) return false;
  i += 6;
  auto number = [&](uint64_t* out) {
    size_t begin = i;
    uint64_t n = 0;
    // Nineteen digits always fit in 64 bits, so n cannot overflow; a twentieth digit stops the
    // loop and makes the number malformed.
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - begin < 19) {
      n = n * 10 + static_cast<uint64_t>(v[i] - '0');
      ++i;
    }
    *out = n;
    return i > begin && (i == v.size() || v[i] < '0' || v[i] > '9');
  };
  // The bound is tested before v[i++], which also steps over the separator.
  if (!number(first) || i >= v.size() || v[i++] != '-') return false;
  if (!number(last) || i >= v.size() || v[i++] != '/') return false;
  // TOTAL is not parsed, so "*" passes too, but something must follow the slash. "bytes
  // 100-149/9000" yields 100 and 149.
  return i < v.size() && *last >= *first;
}

}  // namespace

bool http_url_allowed(const std::string& url, bool allow_plain_http, bool have_release_key) {
  if (url.find_first_of(" \t\r\n\"") != std::string::npos) return false;
  bool https = StartsWith(url, "https://");
  if (!https && !StartsWith(url, "http://")) return false;
  // url_of appends file names to the base, and behind a "?" or "#" they would no longer be part of
  // the path.
  if (url.find_first_of("?#") != std::string::npos) return false;
  std::string host = HostOf(url);
  if (host.empty()) return false;
  if (https) return true;
  // Without TLS nothing but a verified signature protects the content.
  return allow_plain_http || have_release_key || IsLoopbackHost(host);
}

bool http_redirect_allowed(const std::string& base, const std::string& target) {
  const bool base_https = StartsWith(base, "https://");
  if (base_https && !StartsWith(target, "https://")) return false;
  // A plain base to another host than loopback was let in by a setting or a release key, and
  // so is a plain target; a loopback or TLS base lets in only what passes without them.
  const bool base_plain_remote = !base_https && !IsLoopbackHost(HostOf(base));
  return http_url_allowed(target, base_plain_remote, false);
}

bool valid_release_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxReleaseNameLength) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One request: a whole file into `text` (capped), or a range into `out`.
struct HttpRelease::Transfer {
  std::string url;
  std::string origin;  // the URL asked for before any redirect
  bool ranged = false;
  uint64_t offset = 0;
  uint32_t length = 0;
  // Memory of the caller, at least length bytes; it must outlive the transfer.
  uint8_t* out = nullptr;
  std::string* text = nullptr;
  size_t max_bytes = 0;

  long status = 0;
  bool range_ok = false;  // the Content-Range names exactly the range asked for
  bool refused = false;   // the body was refused (wrong answer or too long)
  uint64_t received = 0;
  uint32_t retry_after_ms = 0;  // what a busy server asked for
  std::string location;         // a redirect's target as the server wrote it
  int redirects = 0;
  CURLcode result = CURLE_OK;
  std::string error;

  static bool Redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_pointer) {
    auto* self = static_cast<Transfer*>(self_pointer);
    size_t n = size * count;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
      // A new response of a redirect chain: what an earlier one said no longer holds.
      self->status = StatusOf(data, n);
      self->range_ok = false;
      self->retry_after_ms = 0;
      self->location.clear();
      return n;
    }
    const char* colon = static_cast<const char*>(std::memchr(data, ':', n));
    if (colon == nullptr) return n;
    const std::string_view name(data, static_cast<size_t>(colon - data));
    if (equals_ignore_case(name, "location")) {
      std::string value(colon + 1, n - static_cast<size_t>(colon + 1 - data));
      const size_t first = value.find_first_not_of(" \t");
      const size_t last = value.find_last_not_of(" \t\r\n");
      self->location = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    } else if (equals_ignore_case(name, "retry-after")) {
      self->retry_after_ms = patch::retry_after_ms(colon + 1, n - static_cast<size_t>(colon + 1 - data));
    } else if (self->ranged && equals_ignore_case(name, "content-range")) {
      uint64_t first = 0, last = 0;
      self->range_ok =
          ParseContentRange(colon + 1, n - static_cast<size_t>(colon + 1 - data), &first, &last) &&
          first == self->offset && last == self->offset + self->length - 1;
    }
    return n;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_pointer) {
    auto* self = static_cast<Transfer*>(self_pointer);
    size_t n = size * count;
    if (Redirect(self->status)) return n;  // followed by hand: its body is nobody's data
    if (self->ranged) {
      if (self->status != 206 || !self->range_ok || self->received + n > self->length) {
        self->refused = true;
        return 0;  // aborts the transfer: nothing of a wrong answer is kept
      }
      std::memcpy(self->out + self->received, data, n);
    } else {
      if (self->status != 200 || self->received + n > self->max_bytes) {
        self->refused = true;
        return 0;
      }
      // Room for the cap at once rather than by doubling, which would reach twice the cap:
      // pages are only taken as the body fills them, so a small file costs no more.
      if (self->text->size() + n > self->text->capacity()) self->text->reserve(self->max_bytes);
      self->text->append(data, n);
    }
    self->received += n;
    // Paced like every fetch of the engine; a stop during the wait ends the transfer.
    return pace_download(n) ? n : 0;
  }

  // The status is tested again because OnBody never runs for an empty body, so an empty 404 would
  // not be marked refused. For a range, received also catches a body that ended early.
  bool Succeeded() const {
    if (result != CURLE_OK || refused) return false;
    if (ranged) return status == 206 && range_ok && received == length;
    return status == 200;
  }

  // The result code of a failed transfer: what the server's answer says, else a time-out.
  Result FailureCode() const {
    if (Redirect(status) && result == CURLE_OK) return kResultHttpRedirect;
    if (status >= 400) return kResultHttpErrorStatus;
    if (ranged && status == 200) return kResultHttpWholeFile;
    if (ranged && status == 206 && !range_ok) return kResultHttpWrongRange;
    if (result == CURLE_PARTIAL_FILE || (result == CURLE_OK && !refused && ranged && received < length))
      return kResultHttpShortBody;
    return kResultNetworkTimeout;
  }

  // Worth asking again after a pause: a busy server, or a reply cut short.
  bool Transient() const {
    if (status == 429 || status == 502 || status == 503 || status == 504) return true;
    return FailureCode() == kResultHttpShortBody;
  }
};

namespace {

// The certificates of a CA file, after the bundle's (a file past 4 MiB is no CA file).
void AppendCaFile(const std::string& path, std::string* bundle) {
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!file.valid() || !file.Size(&size) || size > (4u << 20)) return;
  std::string text(static_cast<size_t>(size), '\0');
  const long long got = file.Read(text.data(), text.size());
  if (got <= 0) return;
  text.resize(static_cast<size_t>(got));
  *bundle += "\n" + text;
}

}  // namespace

struct HttpRelease::Handles {
  CURLM* multi = nullptr;
  std::vector<CURL*> easy;  // reused so connections and TLS sessions stay warm
  curl_slist* headers = nullptr;
  // The connections' sockets, newest last. A closed one's number may come back for another
  // descriptor, on which the acknowledgement request fails or does no harm.
  std::vector<curl_socket_t> sockets;

  static int OnSocket(void* self_pointer, curl_socket_t socket, curlsocktype purpose) {
    auto* self = static_cast<Handles*>(self_pointer);
    if (purpose == CURLSOCKTYPE_IPCXN &&
        std::find(self->sockets.begin(), self->sockets.end(), socket) == self->sockets.end()) {
      if (self->sockets.size() >= 4 * kMaxRangeRequestsInFlight) self->sockets.erase(self->sockets.begin());
      self->sockets.push_back(socket);
    }
    return CURL_SOCKOPT_OK;
  }

  // A web server that corks its replies (sendfile with TCP_NOPUSH or TCP_CORK) lets each
  // reply's last small segment wait for the acknowledgement of the one before it; a receiver
  // that delays that acknowledgement stalls every reply by its timer (about 40 ms), and the
  // next request of the connection behind it. Acknowledging at once after every read lets
  // the last segment go without delay.
  void AcknowledgeReceived() const {
    // Only a speed-up: a system without the request still receives everything.
    for (curl_socket_t socket : sockets)
      (void)::brimvale::platform::AcknowledgeReceivedNow(static_cast<intptr_t>(socket));
  }

  Handles() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxRangeRequestsInFlight));
    }
    for (size_t i = 0; i < kMaxRangeRequestsInFlight; ++i) easy.push_back(curl_easy_init());
    // Caches may not transform what they pass on: the bytes must be the published ones.
    headers = curl_slist_append(headers, "Accept-Encoding: identity");
  }
  ~Handles() {
    for (CURL* e : easy) {
      if (e != nullptr) curl_easy_cleanup(e);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  bool ok() const {
    return multi != nullptr && std::all_of(easy.begin(), easy.end(), [](CURL* e) { return e; });
  }
};

HttpRelease::HttpRelease(HttpReleaseOptions options)
    : options_(std::move(options)), handles_(std::make_unique<Handles>()) {
  base_ = options_.base_url;
  if (base_.empty() || base_.back() != '/') base_ += '/';
}

// Defaulted here and not in the header because unique_ptr needs the complete Handles type to
// delete it.
HttpRelease::~HttpRelease() = default;

std::string HttpRelease::UrlOf(const char* name) const {
  return folder_.empty() ? base_ + name : base_ + folder_ + "/" + name;
}

void HttpRelease::Configure(void* easy_pointer) const {
  CURL* easy = static_cast<CURL*>(easy_pointer);
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // the game's content goes to the release host only
  bool https = StartsWith(base_, "https://");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
  // Redirects are followed by hand (RunTransfers), each target checked before it is asked.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_ms));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles_->headers);
  const std::string& system_cas = platform::SystemCaCertificates();
  if (!system_cas.empty()) {
    // The TLS library is handed the system's roots (and the extra ones) as one bundle.
    std::string cas = system_cas;
    if (!options_.ca_file.empty()) AppendCaFile(options_.ca_file, &cas);
    curl_blob bundle{cas.data(), cas.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &bundle);
  } else if (!options_.ca_file.empty()) {
    // The extra certificates come beside the system's store, not in its place.
    curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Handles::OnSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, handles_.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
}

bool HttpRelease::RunTransfers(Transfer* transfers, size_t count) {
  Backoff backoff(options_.busy_retries);
  for (;;) {
    Transfer* failed = RunTransfersOnce(transfers, count);
    if (!failed) {
      failure_code_ = kResultSuccess;
      return true;
    }
    failure_code_ = failed->FailureCode();
    uint32_t pause = 0;
    if (!failed->Transient() || (options_.cancelled && options_.cancelled()) ||
        !backoff.Next(&pause, failed->retry_after_ms))
      return false;
    if (!backoff_sleep(pause, options_.cancelled)) return false;
  }
}

HttpRelease::Transfer* HttpRelease::RunTransfersOnce(Transfer* transfers, size_t count) {
  if (!handles_->ok()) {
    last_error_ = "transfer handles could not be created";
    return &transfers[0];
  }
  // Every try starts from the folder's own URL; a redirect holds for one request only.
  for (size_t i = 0; i < count; ++i) {
    if (transfers[i].origin.empty()) transfers[i].origin = transfers[i].url;
    transfers[i].url = transfers[i].origin;
    transfers[i].redirects = 0;
  }
  CURLM* multi = handles_->multi;
  std::vector<CURL*> idle(handles_->easy.rbegin(), handles_->easy.rend());
  std::vector<std::pair<CURL*, Transfer*>> active;
  size_t next = 0, done = 0;
  bool failed = false;
  Transfer* failure = nullptr;

  auto start = [&](Transfer* t) {
    CURL* easy = idle.back();
    idle.pop_back();
    Configure(easy);
    curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    char range[64];
    if (t->ranged) {
      std::snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(t->offset),
                    static_cast<unsigned long long>(t->offset + t->length - 1));
      curl_easy_setopt(easy, CURLOPT_RANGE, range);
    }
    t->status = 0;
    t->range_ok = false;
    t->refused = false;
    t->received = 0;
    if (t->text != nullptr) t->text->clear();
    curl_multi_add_handle(multi, easy);
    active.emplace_back(easy, t);
    ++requests_;
  };
  auto stop_all = [&]() {
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      idle.push_back(easy);
    }
    active.clear();
  };

  while (done < count && !failed) {
    while (next < count && !idle.empty()) start(&transfers[next++]);
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      last_error_ = "transfer engine failure";
      failed = true;
      failure = &transfers[0];
      break;
    }
    handles_->AcknowledgeReceived();
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      t->result = message->data.result;
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code != 0) t->status = code;
      curl_multi_remove_handle(multi, easy);
      idle.push_back(easy);
      active.erase(
          std::find_if(active.begin(), active.end(), [easy](const auto& a) { return a.first == easy; }));
      bytes_received_ += t->received;
      if (t->result == CURLE_OK && Transfer::Redirect(t->status)) {
        char* location = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        char text[320];
        // The target as written must pass too: the transfer library reads a host such as
        // 2130706433 as 127.0.0.1, which the rule does not (a relative target keeps the host).
        std::string written = t->location;
        if (StartsWith(written, "//")) written = t->url.substr(0, t->url.find("//")) + written;
        const bool written_ok =
            written.find("://") == std::string::npos || http_redirect_allowed(base_, written);
        if (location != nullptr && t->redirects < kMaxRedirects && written_ok &&
            http_redirect_allowed(base_, location)) {
          t->url = location;
          ++t->redirects;
          start(t);
          continue;
        }
        std::snprintf(text, sizeof text, "%s: redirect %s", t->url.c_str(),
                      location == nullptr             ? "without a location"
                      : t->redirects >= kMaxRedirects ? "beyond the limit"
                                                      : "refused");
        if (location != nullptr)
          last_error_ = std::string(text) + " to " + t->location.substr(0, 200);
        else
          last_error_ = text;
        ++done;
        failed = true;
        failure = t;
        break;
      }
      ++done;
      if (!t->Succeeded()) {
        char text[256];
        if (t->result != CURLE_OK && !t->refused)
          std::snprintf(text, sizeof text, "%s: %s", t->url.c_str(), curl_easy_strerror(t->result));
        else if (t->ranged && t->status == 200)
          std::snprintf(text, sizeof text, "%s: the server ignored the range", t->url.c_str());
        else if (t->ranged && t->status == 206 && !t->range_ok)
          std::snprintf(text, sizeof text, "%s: the server answered another range", t->url.c_str());
        else if (t->FailureCode() == kResultHttpShortBody)
          std::snprintf(text, sizeof text, "%s: the reply ended after %llu bytes", t->url.c_str(),
                        static_cast<unsigned long long>(t->received));
        else
          std::snprintf(text, sizeof text, "%s: HTTP status %ld", t->url.c_str(), t->status);
        last_error_ = text;
        failed = true;
        failure = t;
      }
    }
    if (failed || done == count) break;
    if (options_.cancelled && options_.cancelled()) {
      last_error_ = "stopped";
      failed = true;
      failure = &transfers[0];
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  stop_all();
  return failed ? failure : nullptr;
}

bool HttpRelease::ResolveCurrent() {
  folder_.clear();
  std::string text;
  if (!GetFile("current", kMaxPointerFileSize, &text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!valid_release_name(text)) {
    last_error_ = base_ + "current: not a release name";
    failure_code_ = kResultHttpBadCurrent;
    return false;
  }
  folder_ = text;
  return true;
}

bool HttpRelease::UseFolder(const std::string& name) {
  if (!valid_release_name(name)) return false;
  folder_ = name;
  return true;
}

bool HttpRelease::GetFile(const char* name, size_t max_bytes, std::string* out) {
  Transfer t;
  t.url = UrlOf(name);
  t.text = out;
  t.max_bytes = max_bytes;
  bool ok = RunTransfers(&t, 1);
  last_status_ = t.status;
  return ok;
}

bool HttpRelease::GetRange(const char* name, uint64_t offset, uint32_t length, uint8_t* out) {
  if (length == 0) return true;
  Transfer t;
  t.url = UrlOf(name);
  t.ranged = true;
  t.offset = offset;
  t.length = length;
  t.out = out;
  return RunTransfers(&t, 1);
}

long long HttpRelease::ReadRanges(int which, const Range* ranges, uint32_t count, uint8_t* buffer,
                                  size_t capacity) {
  const char* name = which == kWhichPackblock ? "main.packblock" : "main.pack";
  std::vector<Transfer> transfers;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Range& r = ranges[i];
    if (r.length == 0) continue;
    if (total + r.length > capacity) {
      last_error_ = "batch larger than its buffer";
      return -1;
    }
    Transfer* last = transfers.empty() ? nullptr : &transfers.back();
    // Ranges that follow each other in the file and in the buffer travel as one request.
    if (last != nullptr && last->offset + last->length == r.offset &&
        uint64_t{last->length} + r.length <= UINT32_MAX) {
      last->length += r.length;
    } else {
      Transfer t;
      t.url = UrlOf(name);
      t.ranged = true;
      t.offset = r.offset;
      t.length = r.length;
      t.out = buffer + total;
      transfers.push_back(std::move(t));
    }
    total += r.length;
  }
  if (transfers.empty()) return 0;
  return RunTransfers(transfers.data(), transfers.size()) ? static_cast<long long>(total) : -1;
}

long long HttpRelease::ProbeMs() {
  if (folder_.empty() && !ResolveCurrent()) return -1;
  uint8_t header[52];
  auto begin = std::chrono::steady_clock::now();
  if (!GetRange("main.dir", 0, sizeof header, header)) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
      .count();
}

}  // namespace brimvale::patch
