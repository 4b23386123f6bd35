// The table of patch servers, best first, that the speed test fills and the protocol client
// rotates through.
// Thread-safety: any thread (one lock); the speed test writes it before a session starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "patch/session_params.h"

namespace brimvale::patch {

inline constexpr size_t kMaxHosts = 16;
inline constexpr size_t kMaxHostName = 99;     // characters
inline constexpr size_t kMaxUrlLength = 1024;  // bytes of a release base URL
inline constexpr uint32_t kUnreachable = 0xFFFFFFFFu;
inline constexpr uint32_t kUnknownLoad = 5;

struct HostEntry {
  std::string name;  // at most kMaxHostName characters; for a URL entry the URL
  uint32_t port = 0;
  uint32_t load_level = kUnknownLoad;
  uint32_t connect_ms = kUnreachable;
  std::string url{};  // a release base served by a web server; empty for a patch server
  // A web server that answered its probe wrongly: the result that answer calls for (0: none).
  Result failure = kResultSuccess;
};

struct HostTable {
  uint32_t count = 0;
  HostEntry entries[kMaxHosts];
  uint32_t current = 0;
};

// Entry 0 when the table is not empty and entry 0 is reachable (the current index becomes 0);
// otherwise false.
// url (when given) gets the entry's URL, empty for a patch server.
[[nodiscard]] bool first_host(std::string* name, uint32_t* port, std::string* url = nullptr);
// Needs two entries: from after the current index, wrapping around, the first reachable entry,
// or entry 0 when the scan wraps to it, reachable or not. The current index follows.
[[nodiscard]] bool next_host(std::string* name, uint32_t* port, std::string* url = nullptr);
// Entries whose connect time is not kUnreachable.
int count_reachable_hosts();
// The failure of the first entry whose probe was answered wrongly, 0 when none was.
Result first_host_failure();

// The whole table: set by the speed test, read by the protocol client and tests.
void set_host_table(const HostTable& table);
HostTable host_table();
uint32_t host_count();
uint32_t current_host_index();
// Entry index whatever its state (false beyond the count); the current index becomes index.
[[nodiscard]] bool take_host(uint32_t index, std::string* name, uint32_t* port, std::string* url = nullptr);

}  // namespace brimvale::patch
