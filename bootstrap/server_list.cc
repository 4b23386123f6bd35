/*
 * Turns a server-list document into the zone map and address list, and searches the zones by
 * alias. Load walks the root's direct children and sorts `server` entries by their zone attribute;
 * an entry lacking a needed attribute is dropped without failing the load. FindByAlias then scans
 * what Load stored.
 */
#include "bootstrap/server_list.h"

#include <tinyxml2.h>

#include <limits>

namespace brimvale {
namespace {

// Folds A to Z alone, whatever the locale; other bytes, such as those of UTF-8 sequences, must
// match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

int32_t ParseLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  // One above the int32_t maximum, so that the minimum stays exact: "-2147483648" reaches the
  // limit and is negated, while "2147483648" is cut to 2147483647 by the final min.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kLimit) value = kLimit;  // saturate; keeps the loop free of overflow
  }
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

bool GameServerList::Load(const std::string& path) {
  zones.clear();
  addresses.clear();

  tinyxml2::XMLDocument document;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = document.FirstChildElement();
  if (root == nullptr) return false;

  for (const tinyxml2::XMLElement* entry = root->FirstChildElement(); entry != nullptr;
       entry = entry->NextSiblingElement()) {
    if (std::string_view(entry->Name()) != "server") continue;
    const char* ip = entry->Attribute("ip");
    const char* port = entry->Attribute("port");
    if (ip == nullptr || port == nullptr) continue;
    const char* zone = entry->Attribute("zone");
    // An empty zone counts as none, so the entry becomes a patch address and needs just ip and
    // port.
    if (zone == nullptr || *zone == '\0') {
      addresses.emplace_back(ip, port);
      continue;
    }
    const char* name = entry->Attribute("name");
    const char* ver = entry->Attribute("ver");
    if (name == nullptr || ver == nullptr) continue;
    const char* state = entry->Attribute("state");
    const char* type = entry->Attribute("type");
    const char* alias = entry->Attribute("alias");
    // Indexing creates the zone on its first accepted server, so a zone whose entries were all
    // dropped does not appear in the map.
    zones[zone].emplace_back(ip, port, name, ver, alias ? alias : "", state ? ParseLeadingInt(state) : 0,
                             type ? ParseLeadingInt(type) : 0);
  }
  return true;
}

// Servers without an alias attribute are stored with an empty alias, so an empty search text
// matches the first of them.
bool GameServerList::FindByAlias(std::string_view alias, Server* server) const {
  for (const auto& [zone, servers] : zones) {
    for (const Server& candidate : servers) {
      if (EqualsIgnoringAsciiCase(candidate.alias, alias)) {
        *server = candidate;
        return true;
      }
    }
  }
  return false;
}

}  // namespace brimvale
