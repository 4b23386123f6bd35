// The server speed test: probes every candidate patch server in parallel (connect time and
// load level), ranks them into the protocol's host table and writes the ranking to
// "./testspeedresult.txt".
//
// Thread-safety: the functions run on the controller's thread; each probe thread writes only
// its own candidate. A new test does not disturb probes still running from an old one.
#pragma once

#include <cstdint>

#include "patch/hosts.h"

namespace brimvale::patch {

inline constexpr const char* kSpeedTestResultFile = "./testspeedresult.txt";

// Results of add_candidate and start_speed_test.
inline constexpr int kSpeedTestOk = 0;
inline constexpr int kSpeedTestNameTooLong = 1;  // host name longer than 99 characters
inline constexpr int kSpeedTestFull = 2;         // 16 candidates already
inline constexpr int kSpeedTestNoCandidate = 3;

void reset_candidates();
// kSpeedTestOk, kSpeedTestNameTooLong or kSpeedTestFull.
int add_candidate(const char* host, uint32_t port);
// A release base URL (http:// or https://) served by a web server: kSpeedTestOk,
// kSpeedTestNameTooLong (longer than kMaxUrlLength) or kSpeedTestFull.
int add_url_candidate(const char* url);
// Starts one probe per candidate, 200 ms apart. kSpeedTestOk, or kSpeedTestNoCandidate.
int start_speed_test();
// Finished probes x 100 / candidates; 0 with no candidates.
int speed_test_percent();
// Stops the probes, builds and ranks the host table and writes the result file.
void finish_speed_test();

// The ranking of the host table: best first by score, unreachable hosts last.
void rank_hosts(HostTable* table);
// Connect time weighted by load level (x 3/2 at level 4, x 2 at level 5).
uint64_t host_score(const HostEntry& entry);

}  // namespace brimvale::patch
