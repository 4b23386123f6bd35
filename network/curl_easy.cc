#include "network/curl_easy.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/trust_store.h"

namespace brimvale {
namespace {

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0";

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// A host as a base URL writes it; numbers in any other form than four decimal parts (one
// number, hex, octal) are read by the transfer library as addresses, so they are refused.
bool PlainHost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' &&
           host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
  }
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
      std::string::npos)
    return false;
  const bool numeric = std::isdigit(static_cast<unsigned char>(host.front())) &&
                       host.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos;
  if (!numeric) return true;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        (part.size() > 1 && part[0] == '0') || std::stoi(part) > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Checks every Location of a redirect before the library follows it; returning 0 ends the
// transfer with CURLE_WRITE_ERROR.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* handle = static_cast<CurlEasy*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t space = line.find(' ');
    handle->header_status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    return n;
  }
  if (handle->header_status < 300 || handle->header_status > 399 || !StartsWithNoCase(line, "location:"))
    return n;
  std::string target = line.substr(9);
  const size_t first = target.find_first_not_of(" \t");
  const size_t last = target.find_last_not_of(" \t\r\n");
  target = first == std::string::npos ? "" : target.substr(first, last - first + 1);
  char* current = nullptr;
  curl_easy_getinfo(handle->get(), CURLINFO_EFFECTIVE_URL, &current);
  return RedirectAllowed(current ? current : "", target) ? n : 0;
}

}  // namespace

bool RedirectAllowed(const std::string& url, const std::string& written) {
  std::string target = written;
  if (target.rfind("//", 0) == 0) target = url.substr(0, url.find("//")) + target;
  const size_t scheme_end = target.find("://");
  // A relative target (no scheme before its first "/", "?" or "#") stays on the same host.
  if (scheme_end == std::string::npos || scheme_end > target.find_first_of("/?#")) return !target.empty();
  const bool https = StartsWithNoCase(target, "https://");
  if (!https && !StartsWithNoCase(target, "http://")) return false;
  if (StartsWithNoCase(url, "https://") && !https) return false;
  const size_t start = scheme_end + 3;
  std::string authority = target.substr(start, target.find_first_of("/?#", start) - start);
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return PlainHost(host);
}

CurlEasy::CurlEasy() {
  // libcurl's global set-up, once; there is no matching clean-up (the process keeps it).
  static std::once_flag global;
  // call_once makes handles created at the same time on several threads wait until the global
  // set-up is done.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_ALL); });
  handle_ = curl_easy_init();
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
}

CurlEasy::~CurlEasy() { curl_easy_cleanup(handle_); }

void ApplyDefaults(CurlEasy& handle) {
  curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &handle);
  curl_easy_setopt(handle.get(), CURLOPT_USERAGENT, kUserAgent);
  // Where the TLS library does not find the system's roots itself, it is handed them.
  const std::string& system_cas = platform::SystemCaCertificates();
  if (!system_cas.empty()) {
    curl_blob bundle{const_cast<char*>(system_cas.data()), system_cas.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO_BLOB, &bundle);
  }
}

CURLcode SetStringOption(CurlEasy& handle, CURLoption option, const std::string& text) {
  // libcurl copies string options.
  return curl_easy_setopt(handle.get(), option, text.c_str());
}

CURLcode SetWriter(CurlEasy& handle, WriteFunction function, void* user) {
  // The function goes first: if it is refused, the previous function keeps its own user pointer
  // and never receives one meant for another.
  CURLcode code = curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, function);
  if (code != CURLE_OK) return code;
  return curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, user);
}

}  // namespace brimvale
