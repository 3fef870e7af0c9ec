// The delay before a dead child's replacement is forked, and when failing
// start-ups stop the server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/runtime/supervisor.h"

namespace {

using at::RespawnBackoff;
using at::StartupFailures;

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

// Events: F a child ended before it was ready, R a child became ready.
// Outcome per event: S the server stops, . it goes on (- for R).
TEST(StartupFailures, StopOnlyAServerWhoseWorkersNeverStarted) {
  struct Case {
    const char* name;
    int workers;
    std::string events;
    std::string outcome;
  };
  const Case cases[] = {
      {"one worker stops at the second failure", 1, "FF", ".S"},
      {"two workers stop at the fourth failure in a row", 2, "FFFF", "...S"},
      {"once a worker was ready failures only slow restarts", 2, "FFFRFFFFFFFF", "...-........"},
  };
  for (const Case& c : cases) {
    StartupFailures failures(c.workers);
    std::string got;
    for (char e : c.events) {
      if (e == 'R') {
        failures.onReady();
        got += '-';
      } else {
        got += failures.onFailedStart() ? 'S' : '.';
      }
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

}  // namespace
