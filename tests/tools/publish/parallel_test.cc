// Work on many threads: each index once, the first failure stops the rest and is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tools/publish/parallel.h"

namespace brimvale::tools::publish {
namespace {

// Runs RunParallel with one, four and 64 jobs over counters, with no items at all, and with one
// failing item.
TEST(PublishParallel, EachIndexRunsOnce) {
  for (unsigned jobs : {1u, 4u, 64u}) {
    std::vector<std::atomic<int>> runs(500);
    std::string error;
    EXPECT_TRUE(RunParallel(
        runs.size(), jobs, [&](size_t i, std::string*) { return ++runs[i] > 0; }, &error));
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
  std::string error;
  // The task would fail if it were called, so success shows that zero items means zero calls.
  EXPECT_TRUE(RunParallel(
      0, 4, [](size_t, std::string*) { return false; }, &error));
}

TEST(PublishParallel, TheFirstFailureStopsTheRest) {
  std::atomic<size_t> ran{0};
  std::string error;
  EXPECT_FALSE(RunParallel(
      100000, 4,
      [&](size_t i, std::string* message) {
        ++ran;
        if (i != 10) return true;
        *message = "item 10 failed";
        return false;
      },
      &error));
  EXPECT_EQ(error, "item 10 failed");
  // Other threads may already have run items past 10, so only an upper bound can be checked, not
  // an exact count.
  EXPECT_LT(ran.load(), 100000u);
}

}  // namespace
}  // namespace brimvale::tools::publish
