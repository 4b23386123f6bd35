// The login hand-over URL that the platform's page sends the embedded browser to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "launch/platform_login.h"

namespace {

bool Clean(const std::string& value) {
  for (unsigned char c : value) {
    if (c == ' ' || c == '\t' || c == '"' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brimvale;
  static const GameServerList servers = [] {
    GameServerList list;
    list.zones["east"].emplace_back("10.0.0.1", "7000", "East 1", "1.0", "s1", 0, 0);
    list.zones["west"].emplace_back("10.0.0.2", "7001", "West 1", "1.0", "S2", 1, 2);
    return list;
  }();
  const std::string_view url(reinterpret_cast<const char*>(data), size);

  QueryString query = ParseQueryString(url);
  for (const auto& [key, value] : query.parameters) {
    for (char c : key) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
  }
  std::string host = UrlHost(url);
  if (host.find_first_of("/?#\\") != std::string::npos) __builtin_trap();

  PlatformLogin login = ReadPlatformLogin(url, servers, {"launcher.brimvale.example", "h.test"});
  if (login.status < 0 || login.status > 2) __builtin_trap();
  if (login.status != 0) return 0;
  // The values go on the game's command line: nothing that could split or quote it.
  for (const std::string* value : {&login.qid, &login.server_id, &login.sign, &login.time, &login.isAdult}) {
    if (!Clean(*value)) __builtin_trap();
  }
  LaunchParameters parameters(login, "www.zem.example");
  // Both limits count characters (UTF-8 sequences), not bytes.
  std::string arguments;
  if (parameters.AppendServerArguments(&arguments, 4096) && Utf8Length(arguments) >= 4096) __builtin_trap();
  if (Utf8Length(parameters.RechargeUrl()) > 1024) __builtin_trap();
  return 0;
}
