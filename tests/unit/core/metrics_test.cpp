/*
 * Checks the metrics text exposition against a zeroed shared counter page whose cells are kept per
 * slot and summed over all slots when rendered. Metrics::bind picks the slot that later increments
 * land in. requestFinished turns a status and a duration into a status-class count and a latency
 * histogram sample. The buffer pool's hits and misses feed the same cells. Each test reopens a
 * zeroed page first, so no counts carry over between cases.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../platform/zeroed_metrics_page.h"
#include "core/buffer_pool.h"

using namespace at;

namespace {

using at::metrics_testing::openZeroedPage;
using at::metrics_testing::pageSlots;

// Renders into a fresh buffer and returns the whole text.
std::string rendered() {
  ByteBuffer out;
  Metrics::render(out);
  return std::string(out.readableSpan().view());
}

// Every sample line of the exposition: "name{labels}" to its value text.
std::map<std::string, std::string> samples(const std::string& text) {
  // Maps each sample line to its value by splitting at the last space, skipping blank and '#'
  // lines; "ambertail_workers 4" gives key "ambertail_workers", value "4".
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line with no line feed is still read.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Bucket upper bounds in the six-decimal text the renderer prints, in histogram bucket order.
const char* const edges[] = {"0.000500", "0.001000", "0.002500", "0.005000", "0.010000", "0.025000", "0.050000",
                             "0.100000", "0.250000", "0.500000", "1.000000", "2.500000", "5.000000", "10.000000"};

std::string bucket(const std::string& le) { return "ambertail_request_duration_seconds_bucket{le=\"" + le + "\"}"; }

TEST(Metrics, RendersEveryFamilyInOrderSummedOverSlots) {
  openZeroedPage();
  // Each cell gets a distinct total, split over two slots.
  for (int i = 0; i < AT_METRICS_CELLS; i++) {
    at_metrics_set(i % pageSlots, i, 1);
    at_metrics_set((i + 1) % pageSlots, i, uint64_t(i));
  }
  at_metrics_set(1, Metrics::durationSumUs, 61000000);
  at_metrics_set(2, Metrics::durationSumUs, 5);
  const std::string expected = R"(# HELP ambertail_requests_total Responses sent, by status class.
# TYPE ambertail_requests_total counter
ambertail_requests_total{status="1xx"} 1
ambertail_requests_total{status="2xx"} 2
ambertail_requests_total{status="3xx"} 3
ambertail_requests_total{status="4xx"} 4
ambertail_requests_total{status="5xx"} 5
# HELP ambertail_connections_accepted_total Connections accepted.
# TYPE ambertail_connections_accepted_total counter
ambertail_connections_accepted_total 6
# HELP ambertail_connections_closed_total Connections closed.
# TYPE ambertail_connections_closed_total counter
ambertail_connections_closed_total 7
# HELP ambertail_connections_rejected_total Connections refused for want of a slot or a descriptor.
# TYPE ambertail_connections_rejected_total counter
ambertail_connections_rejected_total 9
# HELP ambertail_connections_active Connections open right now.
# TYPE ambertail_connections_active gauge
ambertail_connections_active 8
# HELP ambertail_connection_slots Connection table capacity, summed over workers.
# TYPE ambertail_connection_slots gauge
ambertail_connection_slots 10
# HELP ambertail_buffer_pool_hits_total Read buffers taken from the pool's free list.
# TYPE ambertail_buffer_pool_hits_total counter
ambertail_buffer_pool_hits_total 11
# HELP ambertail_buffer_pool_misses_total Read buffers that had to be allocated.
# TYPE ambertail_buffer_pool_misses_total counter
ambertail_buffer_pool_misses_total 12
# HELP ambertail_workers Workers sharing these counters.
# TYPE ambertail_workers gauge
ambertail_workers 4
# HELP ambertail_request_duration_seconds Time from dispatch to the response head being queued.
# TYPE ambertail_request_duration_seconds histogram
ambertail_request_duration_seconds_bucket{le="0.000500"} 15
ambertail_request_duration_seconds_bucket{le="0.001000"} 31
ambertail_request_duration_seconds_bucket{le="0.002500"} 48
ambertail_request_duration_seconds_bucket{le="0.005000"} 66
ambertail_request_duration_seconds_bucket{le="0.010000"} 85
ambertail_request_duration_seconds_bucket{le="0.025000"} 105
ambertail_request_duration_seconds_bucket{le="0.050000"} 126
ambertail_request_duration_seconds_bucket{le="0.100000"} 148
ambertail_request_duration_seconds_bucket{le="0.250000"} 171
ambertail_request_duration_seconds_bucket{le="0.500000"} 195
ambertail_request_duration_seconds_bucket{le="1.000000"} 220
ambertail_request_duration_seconds_bucket{le="2.500000"} 246
ambertail_request_duration_seconds_bucket{le="5.000000"} 273
ambertail_request_duration_seconds_bucket{le="10.000000"} 301
ambertail_request_duration_seconds_bucket{le="+Inf"} 13
ambertail_request_duration_seconds_sum 61.000005
ambertail_request_duration_seconds_count 13
)";
  // The buckets are cumulative (15, 15+16=31, 31+17=48). "+Inf" shows the count cell's 13, not a
  // running total. The sum of 61000005 µs prints as 61.000005.
  EXPECT_EQ(rendered(), expected);
}

TEST(Metrics, RequestFinishedCountsStatusClassAndLatencyBucket) {
  struct Case {
    int status;
    int64_t micros;
    const char* statusClass;  // the status label counted
    int firstEdge;            // the first cumulative bucket holding the sample; 14 for +Inf only; -1 none
    const char* sum;          // the _sum text
  };
  const Case cases[] = {
      {200, 300, "2xx", 0, "0.000300"},
      {101, 500, "1xx", 0, "0.000500"},
      {0, 501, "1xx", 1, "0.000501"},
      {599, 750, "5xx", 1, "0.000750"},
      {600, 1000, "1xx", 1, "0.001000"},
      {199, 1001, "1xx", 2, "0.001001"},
      {-404, 0, "1xx", 0, "0.000000"},
      {304, 10000000, "3xx", 13, "10.000000"},
      {404, 12000000, "4xx", 14, "12.000000"},
      {500, -1, "5xx", -1, "0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " after " << c.micros << " us");
    openZeroedPage();
    // Slot 2 receives this case's increments; the rendered totals are the same from any slot.
    Metrics::bind(2);
    Metrics::requestFinished(c.status, c.micros);
    std::map<std::string, std::string> got = samples(rendered());
    for (const char* label : {"1xx", "2xx", "3xx", "4xx", "5xx"}) {
      std::string key = std::string("ambertail_requests_total{status=\"") + label + "\"}";
      // Exactly one class reads 1; any status outside 200–599, including 0, 600 and negatives,
      // counts as 1xx.
      EXPECT_EQ(got[key], label == std::string(c.statusClass) ? "1" : "0") << key;
    }
    for (int b = 0; b < AT_METRIC_BUCKETS; b++)
      EXPECT_EQ(got[bucket(edges[b])], c.firstEdge >= 0 && b >= c.firstEdge ? "1" : "0") << edges[b];
    const char* sampled = c.firstEdge >= 0 ? "1" : "0";
    EXPECT_EQ(got[bucket("+Inf")], sampled);
    EXPECT_EQ(got["ambertail_request_duration_seconds_count"], sampled);
    EXPECT_EQ(got["ambertail_request_duration_seconds_sum"], c.sum);
  }
}

TEST(Metrics, SamplesFromSeveralSlotsAddUp) {
  openZeroedPage();
  // 400 µs lands in the first bucket and 2000 µs twice in 0.0025, so that bucket reads 3; 30 s
  // reaches only +Inf. The sum is 30004400 µs, printed as 30.004400.
  const int64_t micros[] = {400, 2000, 2000, 30000000};
  for (int s = 0; s < pageSlots; s++) {
    Metrics::bind(s);
    Metrics::requestFinished(200, micros[s]);
  }
  Metrics::bind(0);
  std::map<std::string, std::string> got = samples(rendered());
  EXPECT_EQ(got["ambertail_requests_total{status=\"2xx\"}"], "4");
  EXPECT_EQ(got[bucket("0.000500")], "1");
  EXPECT_EQ(got[bucket("0.002500")], "3");
  EXPECT_EQ(got[bucket("10.000000")], "3");
  EXPECT_EQ(got[bucket("+Inf")], "4");
  EXPECT_EQ(got["ambertail_request_duration_seconds_sum"], "30.004400");
}

TEST(Metrics, WritesSecondsWithSixDigitsAndFullCounts) {
  openZeroedPage();
  struct Case { uint64_t micros; const char* text; };
  // The largest value keeps every digit, so seconds are split by integer division and remainder
  // rather than through floating point.
  const Case cases[] = {{0, "0.000000"},           {1, "0.000001"},
                        {999999, "0.999999"},      {1000000, "1.000000"},
                        {61000005, "61.000005"},   {UINT64_MAX, "18446744073709.551615"}};
  for (const Case& c : cases) {
    // Only slot 1 holds a sum, and each case overwrites it, so the rendered value is exactly that
    // case's micros.
    at_metrics_set(1, Metrics::durationSumUs, c.micros);
    EXPECT_EQ(samples(rendered())["ambertail_request_duration_seconds_sum"], c.text);
  }
  at_metrics_set(3, Metrics::durationCount, UINT64_MAX);
  EXPECT_EQ(samples(rendered())["ambertail_request_duration_seconds_count"], "18446744073709551615");
}

TEST(Metrics, BufferPoolCountsReusedAndAllocatedBlocks) {
  openZeroedPage();
  Metrics::bind(3);
  // One 64-byte block is kept. The first take misses, the take after its return hits, and the next
  // take misses again, giving one hit and two misses, both counted in slot 3.
  BufferPool pool(64, 1);
  BufferPool::Block first = pool.take();
  pool.give(first.pointer, first.size);
  BufferPool::Block reused = pool.take();
  BufferPool::Block fresh = pool.take();
  pool.give(reused.pointer, reused.size);
  pool.give(fresh.pointer, fresh.size);
  Metrics::bind(0);
  EXPECT_EQ(Metrics::sum(Metrics::bufferHits), 1u);
  EXPECT_EQ(Metrics::sum(Metrics::bufferMisses), 2u);
}

}  // namespace
