/*
 * Hands out patch servers from one table kept in the process-wide engine state. Each public
 * function holds the table's lock for its whole run and copies results out, so callers keep no
 * references into the table. first_host, next_host and take_host also move the shared current
 * index, from which the next call of next_host continues.
 */
#include "patch/hosts.h"

#include <mutex>

#include "patch/engine_state.h"

namespace brimvale::patch {
namespace {

HostState& TheHosts() { return engine_state().process.hosts; }

}  // namespace

bool first_host(std::string* name, uint32_t* port, std::string* url) {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  HostTable& t = h.table;
  // On false neither the outputs nor the current index change.
  if (t.count == 0 || t.entries[0].connect_ms == kUnreachable) return false;
  t.current = 0;
  *name = t.entries[0].name;
  *port = t.entries[0].port;
  if (url != nullptr) *url = t.entries[0].url;
  return true;
}

bool next_host(std::string* name, uint32_t* port, std::string* url) {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  HostTable& t = h.table;
  if (t.count < 2) return false;
  uint32_t index = t.current % t.count;
  // Entry 0 ends the scan even when unreachable, so the loop stops within count steps. With three
  // entries, current 1 and entry 2 unreachable, index goes 2, then 0, and entry 0 is returned.
  for (uint32_t n = 0; n < t.count; ++n) {
    index = (index + 1) % t.count;
    if (index == 0 || t.entries[index].connect_ms != kUnreachable) break;
  }
  t.current = index;
  *name = t.entries[index].name;
  *port = t.entries[index].port;
  if (url != nullptr) *url = t.entries[index].url;
  return true;
}

int count_reachable_hosts() {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  int reachable = 0;
  for (uint32_t i = 0; i < h.table.count && i < kMaxHosts; ++i)
    if (h.table.entries[i].connect_ms != kUnreachable) ++reachable;
  return reachable;
}

Result first_host_failure() {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  for (uint32_t i = 0; i < h.table.count && i < kMaxHosts; ++i)
    if (h.table.entries[i].failure != kResultSuccess) return h.table.entries[i].failure;
  return kResultSuccess;
}

void set_host_table(const HostTable& table) {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  h.table = table;
  // Keeps the indexes that next_host and take_host derive from count inside the array. The current
  // index is taken over as given; next_host reduces it modulo count.
  if (h.table.count > kMaxHosts) h.table.count = kMaxHosts;
}

HostTable host_table() {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.table;
}

uint32_t host_count() {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.table.count;
}

uint32_t current_host_index() {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.table.current;
}

bool take_host(uint32_t index, std::string* name, uint32_t* port, std::string* url) {
  HostState& h = TheHosts();
  std::lock_guard<std::mutex> guard(h.lock);
  HostTable& t = h.table;
  // Checked under this lock because the table may have been replaced since the caller asked for
  // host_count.
  if (index >= t.count) return false;
  t.current = index;
  *name = t.entries[index].name;
  *port = t.entries[index].port;
  if (url != nullptr) *url = t.entries[index].url;
  return true;
}

}  // namespace brimvale::patch
