// The server list document as the update host sends it.
#include <cstddef>
#include <cstdint>

#include "bootstrap/server_list.h"
#include "fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brimvale::GameServerList list;
  if (!list.Load(brimvale::fuzz::WriteInput("serverlist.xml", data, size))) {
    if (!list.zones.empty() || !list.addresses.empty()) __builtin_trap();
    return 0;
  }
  // Every server is found by its own alias (ignoring case), as the login hand-over looks it up.
  for (const auto& [zone, servers] : list.zones) {
    if (zone.empty()) __builtin_trap();
    for (const auto& server : servers) {
      brimvale::GameServerList::Server found;
      if (!list.FindByAlias(server.alias, &found) || found.alias.size() != server.alias.size())
        __builtin_trap();
    }
  }
  brimvale::ParseLeadingInt(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
