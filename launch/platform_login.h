// The platform's login hand-over: a URL on a hand-over host whose query carries the player's
// login, read into a PlatformLogin; and the LaunchParameters that carry it to the game start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/server_list.h"

namespace brimvale {

// One URL split at its first "?". Keys have their ASCII letters lower-cased; values are kept
// exactly (no percent-decoding, no plus-to-space).
struct QueryString {
  std::string base;
  std::map<std::string, std::string> parameters;
};

// Segments of the query are split at "&"; one without "=" is ignored; a repeated key keeps the
// later value; the last value runs to the end of the URL, a "#" fragment included.
QueryString ParseQueryString(std::string_view url);

// Looks key up ignoring the case of ASCII letters; copies the value out on success.
[[nodiscard]] bool FindParameter(const QueryString& query, std::string_view key, std::string* value);

// A web page's address: the scheme http or https (either case) followed by "://". Only such
// addresses leave the launcher for the user's browser; other schemes could start programs.
bool IsWebUrl(std::string_view url);

// The host of scheme://[userinfo@]host[:port]/..., brackets of an IPv6 literal removed; empty when
// the URL has no authority. The authority ends at "/", "?", "#" or "\" (as browsers read it).
std::string UrlHost(std::string_view url);

struct PlatformLogin {
  int32_t status = 1;  // 0 complete, server found; 1 not a (usable) hand-over; 2 no such server
  GameServerList::Server server;
  std::string qid;
  std::string server_id;
  std::string sign;
  std::string time;
  std::string isAdult;
};

// Reads the hand-over: status 1 unless the URL's host equals one of handover_hosts (ASCII case
// ignored, port ignored) and qid, server_id, sign, time and isAdult are all present and free of
// space, tab, double quote and control characters; then status 2 unless the server list has a
// server whose alias is server_id.
PlatformLogin ReadPlatformLogin(std::string_view url, const GameServerList& servers,
                                const std::vector<std::string>& handover_hosts);
// The same with the hand-over hosts of the running launcher's configuration.
PlatformLogin ReadPlatformLogin(std::string_view url, const GameServerList& servers);

// A complete login (status 0) on its way to the game start. platform_host is host[:port] of the
// platform's web host, which gives the home and recharge URLs.
class LaunchParameters {
 public:
  LaunchParameters(PlatformLogin login, std::string platform_host);
  // With the platform host of the running launcher's configuration.
  explicit LaunchParameters(PlatformLogin login);
  virtual ~LaunchParameters();
  LaunchParameters(const LaunchParameters&) = delete;
  LaunchParameters& operator=(const LaunchParameters&) = delete;

  // Appends "/s:%s /p:%s /v:%s /n:%s /sid:%s /qid:%s /time:%s /adult:%s /sign:%s" to *buffer when
  // it fits in capacity characters with a terminating zero; false (buffer unchanged) otherwise.
  [[nodiscard]] virtual bool AppendServerArguments(std::string* buffer, size_t capacity) const;
  // HomeUrl() + "/pay.php?qid=%s&server_id=%s", at most 1024 characters.
  virtual std::string RechargeUrl() const;

  // "http://" + the platform's web host, no path.
  std::string HomeUrl() const;
  const PlatformLogin& login() const { return login_; }

 private:
  PlatformLogin login_;
  std::string platform_host_;
};

}  // namespace brimvale
