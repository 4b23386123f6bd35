#include "launch/platform_login.h"

#include "core/utf8.h"
#include "launch/command_line.h"

namespace brimvale {
namespace {

constexpr size_t kRechargeUrlCharacters = 1024;

// Works byte by byte on A to Z only, so the result does not depend on the locale and UTF-8
// sequences stay intact.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsSchemeCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// UrlHost returns IPv6 hosts without brackets; removing them here lets a configured "[::1]" match
// "::1".
std::string_view WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

QueryString ParseQueryString(std::string_view url) {
  QueryString query;
  size_t mark = url.find('?');
  if (mark == std::string_view::npos) {
    query.base = std::string(url);
    return query;
  }
  query.base = std::string(url.substr(0, mark));
  std::string_view rest = url.substr(mark + 1);
  while (true) {
    size_t amp = rest.find('&');
    // Without a further "&", amp is npos and the segment is all that remains. "a=1&b&A=2" ends as
    // one entry, a = "2".
    std::string_view segment = rest.substr(0, amp);
    size_t equals = segment.find('=');
    if (equals != std::string_view::npos) {
      // Only the first "=" separates, so "sign=ab==" keeps the value "ab==".
      query.parameters[LowerAscii(segment.substr(0, equals))] = std::string(segment.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return query;
}

// Stored keys are already lower-cased, so lowering the wanted key is enough: "isAdult" finds
// "isadult". *value is untouched when the key is missing.
bool FindParameter(const QueryString& query, std::string_view key, std::string* value) {
  auto found = query.parameters.find(LowerAscii(key));
  if (found == query.parameters.end()) return false;
  *value = found->second;
  return true;
}

bool IsWebUrl(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || !url.substr(colon).starts_with("://")) return false;
  const std::string scheme = LowerAscii(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

std::string UrlHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  if (!((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) return {};
  for (size_t i = 1; i < colon; ++i) {
    if (!IsSchemeCharacter(url[i])) return {};
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // The last "@" ends the user information, so "a@b@c:80" gives host "c", not "b".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority[0] == '[') {
    // The colons inside an IPv6 literal are not port separators, so the closing bracket ends the
    // host. A literal that is never closed yields no host.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return std::string(host);
}

PlatformLogin ReadPlatformLogin(std::string_view url, const GameServerList& servers,
                                const std::vector<std::string>& handover_hosts) {
  PlatformLogin login;
  // Set before any check, so each early return below reports an unusable hand-over unless it sets
  // another status.
  login.status = 1;

  const std::string host = LowerAscii(UrlHost(url));
  bool known = false;
  for (const std::string& candidate : handover_hosts) {
    std::string wanted = LowerAscii(WithoutBrackets(candidate));
    // An empty configured entry is skipped; it would otherwise equal the empty host of a URL
    // without authority.
    if (!wanted.empty() && wanted == host) known = true;
  }
  if (host.empty() || !known) return login;

  QueryString query = ParseQueryString(url);
  // fields and keys are parallel arrays and must keep the same order. A missing key leaves the
  // fields before it filled, so callers must look at status before using any of them.
  std::string* const fields[] = {&login.qid, &login.server_id, &login.sign, &login.time, &login.isAdult};
  const char* const keys[] = {"qid", "server_id", "sign", "time", "isAdult"};
  for (size_t i = 0; i < 5; ++i) {
    if (!FindParameter(query, keys[i], fields[i])) return login;
  }
  // These values go unquoted into the game's command line.
  for (const std::string* value : fields) {
    if (!IsBareArgumentText(*value)) return login;
  }
  if (!servers.FindByAlias(login.server_id, &login.server)) {
    login.status = 2;
    return login;
  }
  login.status = 0;
  return login;
}

LaunchParameters::LaunchParameters(PlatformLogin login, std::string platform_host)
    : login_(std::move(login)), platform_host_(std::move(platform_host)) {}

LaunchParameters::~LaunchParameters() = default;

std::string LaunchParameters::HomeUrl() const { return "http://" + platform_host_; }

std::string LaunchParameters::RechargeUrl() const {
  std::string url = HomeUrl() + "/pay.php?qid=" + login_.qid + "&server_id=" + login_.server_id;
  // The limit covers the whole URL, so an overlong one loses characters from its end, where
  // server_id stands.
  return std::string(Utf8Prefix(url, kRechargeUrlCharacters));
}

bool LaunchParameters::AppendServerArguments(std::string* buffer, size_t capacity) const {
  const GameServerList::Server& server = login_.server;
  std::string part = "/s:" + server.ip + " /p:" + server.port + " /v:" + server.ver + " /n:" + server.name +
                     " /sid:" + login_.server_id + " /qid:" + login_.qid + " /time:" + login_.time +
                     " /adult:" + login_.isAdult + " /sign:" + login_.sign;
  // Equality is refused too, to leave room for the terminating zero: capacity 100 admits at most
  // 99 characters. What *buffer already holds is not counted, so capacity means the room for this
  // part alone.
  if (Utf8Length(part) >= capacity) return false;
  buffer->append(part);
  return true;
}

}  // namespace brimvale
