/*
 * These tests cover the shared metrics page: per-slot counter cells that writers fill and that
 * at_metrics_sum adds across slots with unsigned wrap. Writes are dropped before at_metrics_init
 * and whenever a slot or cell index is out of range. The _local calls write into the slot the
 * calling thread bound with at_metrics_bind, and forked children write into the same page. Most
 * tests start from openZeroedPage. The first runs in a separately started process so it can
 * observe the state before any page exists.
 */
#include "platform/at_metrics.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "zeroed_metrics_page.h"

#include "platform/at_sys.h"

namespace {

using at::metrics_testing::openZeroedPage;
using at::metrics_testing::pageSlots;

// Runs `body` in a newly started copy of this test binary, where no page has
// been mapped yet; it returns null or the first failed check.
template <class Body>
void expectInFreshProcess(Body body) {
  // The "threadsafe" style re-executes the test binary rather than forking, so the child has no
  // page mapped by earlier tests. The previous style is restored afterwards for other death tests.
  std::string saved = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const char* failure = body();
        if (failure) std::fprintf(stderr, "%s\n", failure);
        std::_Exit(failure ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, saved);
}

TEST(MetricsPage, DoesNothingUntilMappedAndMapsOnce) {
  expectInFreshProcess([]() -> const char* {
    if (at_metrics_enabled() != 0 || at_metrics_slots() != 0) return "a page exists before init";
    at_metrics_add(0, 0, 5);
    at_metrics_set(0, 1, 5);
    at_metrics_add_local(2, 5);
    at_metrics_set_local(3, 5);
    if (at_metrics_sum(0) != 0) return "a sum without a page is not 0";
    // init(0) still yields one slot, as the next check requires.
    if (at_metrics_init(0) != 0) return "init failed";
    if (at_metrics_enabled() != 1 || at_metrics_slots() != 1) return "init(0) did not take one slot";
    if (at_metrics_sum(0) != 0 || at_metrics_sum(1) != 0) return "a write before init reached the page";
    at_metrics_add(0, 0, 3);
    // Slot 1 does not exist on a one-slot page, so this add is dropped and the sum stays 3.
    at_metrics_add(1, 0, 4);  // past the only slot
    if (at_metrics_sum(0) != 3) return "slot 0 or the slot guard is wrong";
    // A repeated init succeeds but keeps the first page, its slot count and its counts.
    if (at_metrics_init(8) != 0 || at_metrics_slots() != 1) return "a second init changed the page";
    if (at_metrics_sum(0) != 3) return "a second init reset the page";
    return nullptr;
  });
}

TEST(MetricsPage, SumsEverySlotAndWraps) {
  openZeroedPage();
  for (int s = 0; s < pageSlots; s++) at_metrics_add(s, 12, uint64_t(s + 1));
  at_metrics_add(2, 12, 100);
  // The expected 110 is 1+2+3+4 plus 100, which presumes a four-slot page. Setting slot 1 to 0
  // then replaces its 2, leaving 108.
  EXPECT_EQ(at_metrics_sum(12), 110u);
  at_metrics_set(1, 12, 0);
  EXPECT_EQ(at_metrics_sum(12), 108u);

  at_metrics_set(0, 13, UINT64_MAX);
  at_metrics_set(3, 13, 2);
  // UINT64_MAX + 2 wraps modulo 2^64 to 1.
  EXPECT_EQ(at_metrics_sum(13), 1u);
}

TEST(MetricsPage, IgnoresCellsOutsideThePage) {
  openZeroedPage();
  struct Case { int slot; int index; };
  const Case outside[] = {{-1, 0}, {pageSlots, 0}, {INT_MAX, 5}, {0, AT_METRICS_CELLS}, {3, AT_METRICS_CELLS},
                          {0, 31}, {1, -1}, {2, INT_MIN}};
  for (const Case& c : outside) {
    at_metrics_add(c.slot, c.index, 1000);
    at_metrics_set(c.slot, c.index, 1000);
  }
  // A local write under an out-of-range binding must be dropped, not redirected. The final bind(0)
  // restores the default slot.
  at_metrics_bind(-1);
  at_metrics_add_local(0, 1000);
  at_metrics_bind(pageSlots);
  at_metrics_set_local(0, 1000);
  at_metrics_bind(0);
  for (int i = 0; i < AT_METRICS_CELLS; i++) EXPECT_EQ(at_metrics_sum(i), 0u) << "cell " << i;
  for (int i : {-1, AT_METRICS_CELLS, 31, 32, INT_MAX}) EXPECT_EQ(at_metrics_sum(i), 0u) << "cell " << i;
}

struct ThreadCounts {
  static void* run(void*) {
    // The main thread's bind(1) does not carry over to this new thread.
    at_metrics_set_local(9, 5);  // unbound: slot 0
    at_metrics_bind(2);
    at_metrics_set_local(7, 9);
    at_metrics_add_local(5, 7);
    return nullptr;
  }
};

TEST(MetricsPage, EachThreadCountsIntoItsOwnBoundSlot) {
  openZeroedPage();
  at_metrics_bind(1);
  at_thread* t = at_thread_start(ThreadCounts::run, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(at_thread_join(t), 0);
  at_metrics_set_local(9, 6);
  at_metrics_set_local(7, 4);
  at_metrics_add_local(5, 1);
  at_metrics_bind(0);
  // Stores into one shared slot would leave only the last value.
  EXPECT_EQ(at_metrics_sum(9), 11u);
  // Cell 9 is 5 (thread, slot 0) + 6 (main, slot 1) = 11. Cell 7 is 9 + 4 = 13. Cell 5 is 7 + 1 =
  // 8.
  EXPECT_EQ(at_metrics_sum(7), 13u);
  EXPECT_EQ(at_metrics_sum(5), 8u);
}

TEST(MetricsPage, ForkedChildCountsIntoTheSamePage) {
  openZeroedPage();
  at_metrics_add(0, 12, 1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    at_metrics_bind(3);
    at_metrics_add_local(12, 11);
    at_metrics_set_local(7, 5);
    _exit(at_metrics_sum(12) == 12 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not see the parent's count";
  // The parent sees the child's 11 and 5, so the page is shared memory rather than a copy made at
  // fork.
  EXPECT_EQ(at_metrics_sum(12), 12u);
  EXPECT_EQ(at_metrics_sum(7), 5u);
}

TEST(MetricsPage, BucketIsTheFirstEdgeNotBelowTheSample) {
  struct Case { int64_t micros; int bucket; };
  // Samples up to 500 µs fall in bucket 0, including negative ones. 501 to 1000 fall in bucket 1.
  // Anything above 10000000 falls in bucket 14.
  const Case cases[] = {{INT64_MIN, 0}, {-1, 0}, {0, 0}, {500, 0}, {501, 1}, {750, 1}, {1000, 1}, {1001, 2},
                        {9999999, 13}, {10000000, 13}, {10000001, 14}, {INT64_MAX, 14}};
  for (const Case& c : cases) EXPECT_EQ(at_metrics_bucket(c.micros), c.bucket) << c.micros << " us";

  // Every edge belongs to its own bucket and the next microsecond to the next.
  for (int b = 0; b < AT_METRIC_BUCKETS; b++) {
    int64_t edge = int64_t(at_metric_bucket_edge(b));
    EXPECT_EQ(at_metrics_bucket(edge), b);
    EXPECT_EQ(at_metrics_bucket(edge + 1), b + 1);
  }
  // Edge indices outside the table give 0.
  EXPECT_EQ(at_metric_bucket_edge(-1), 0u);
  EXPECT_EQ(at_metric_bucket_edge(AT_METRIC_BUCKETS), 0u);
}

}  // namespace
