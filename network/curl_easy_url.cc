#include <algorithm>
#include <ctime>

#include "core/launcher_config.h"
#include "network/curl_easy.h"
#include "platform/random.h"

namespace brimvale {

RemoteTimeouts RemoteTimeoutsFor(const ConnectionSettings& remote) {
  // The configured value is unsigned; one of 2^31 or more compares as negative here.
  const int configured = static_cast<int>(remote.timeout);
  RemoteTimeouts timeouts;
  timeouts.transfer = std::max(configured, 5);
  // The response limit is one second shorter, so a silent server is noticed before the whole
  // transfer times out. A configured 3 gives 5 and 4, 30 gives 30 and 29, and 0 gives 5 and -1.
  if (remote.protocol == kProtocolFtp && configured > 0) timeouts.ftp_response = timeouts.transfer - 1;
  return timeouts;
}

std::string BuildRemoteBaseUrl(CurlEasy& handle, const ConnectionSettings& remote, int host_index,
                               int* timeout_seconds) {
  if (host_index != 0 && (remote.host2.empty() || remote.host2 == remote.host)) return std::string();

  const RemoteTimeouts timeouts = RemoteTimeoutsFor(remote);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, static_cast<long>(timeouts.transfer));
  if (timeouts.ftp_response >= 0) {
    curl_easy_setopt(handle.get(), CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(timeouts.ftp_response));
  }
  // Every protocol but ftp is http, the socks values too: no proxy applies to these transfers.
  std::string url = remote.protocol == kProtocolFtp ? "ftp://" : "http://";
  url += host_index != 0 ? remote.host2 : remote.host;
  if (remote.port != 0) url += ":" + std::to_string(static_cast<unsigned>(remote.port));
  url += "/";

  // Credentials that could not be set make the server refuse the login, which the transfer reports.
  if (!remote.account.empty()) (void)SetStringOption(handle, CURLOPT_USERNAME, remote.account);
  if (!remote.password.empty()) (void)SetStringOption(handle, CURLOPT_PASSWORD, remote.password);
  *timeout_seconds = timeouts.transfer;
  return url;
}

std::string MakeUniqueUrl(const std::string& url) {
  std::string token = platform::NewGuidHex();
  if (token.empty()) token = std::to_string(static_cast<long long>(std::time(nullptr)));
  // The "?" is added unconditionally, so url should not carry a query already.
  return url + "?" + token;
}

}  // namespace brimvale
