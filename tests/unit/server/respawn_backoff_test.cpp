// The delay before a dead child's replacement is forked.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "server/runtime/supervisor.h"

namespace {

using at::RespawnBackoff;

struct Case {
  const char* name;
  std::vector<uint64_t> lived;    // how long each successive child lived
  std::vector<uint64_t> delays;   // the delay expected after each death
};

TEST(RespawnBackoff, DoublesForChildrenThatDieYoungAndResetsAfterAStableRun) {
  const Case cases[] = {
      {"a long-lived child is replaced at once", {60000}, {0}},
      {"quick deaths double from 100 ms", {10, 10, 10, 10}, {100, 200, 400, 800}},
      {"the delay stops growing at 5 s", {10, 10, 10, 10, 10, 10, 10, 10}, {100, 200, 400, 800, 1600, 3200, 5000, 5000}},
      {"a stable run resets the growth", {10, 10, 10, 5000, 10}, {100, 200, 400, 0, 100}},
      {"just below the stable time still counts as young", {10, 4999}, {100, 200}},
  };
  for (const Case& c : cases) {
    RespawnBackoff backoff;
    std::vector<uint64_t> got;
    for (uint64_t lived : c.lived) got.push_back(backoff.onExit(lived));
    EXPECT_EQ(got, c.delays) << c.name;
  }
}

}  // namespace
