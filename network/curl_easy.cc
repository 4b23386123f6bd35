/*
 * Owns a libcurl easy handle for its lifetime and wraps the option calls that transfers share.
 * Options stay on the handle from one transfer to the next until they are set again.
 */
#include "network/curl_easy.h"

#include <mutex>

namespace brimvale {
namespace {

constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0";

}  // namespace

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
  curl_easy_setopt(handle.get(), CURLOPT_USERAGENT, kUserAgent);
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
