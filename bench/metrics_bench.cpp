// The cost of the shared counters on a page of four slots: recording one
// finished response (what every response pays when metrics are on) and
// rendering the whole exposition (what one scrape pays).
#include <benchmark/benchmark.h>

#include "core/metrics.h"

namespace {

using namespace at;

bool openPage(benchmark::State& state) {
  if (at_metrics_init(4) != 0 || at_metrics_slots() != 4) {
    state.SkipWithError("cannot map the metrics page");
    return false;
  }
  Metrics::bind(1);
  return true;
}

// Latencies spread over several buckets, one past the last edge.
void BM_RequestFinished(benchmark::State& state) {
  if (!openPage(state)) return;
  const int64_t micros[] = {180, 420, 730, 1900, 4200, 12000, 260000, 11000000};
  const int statuses[] = {200, 200, 304, 200, 404, 200, 500, 200};
  size_t i = 0;
  for (auto _ : state) {
    Metrics::requestFinished(statuses[i & 7], micros[i & 7]);
    i++;
  }
  benchmark::DoNotOptimize(Metrics::sum(Metrics::durationCount));
}
BENCHMARK(BM_RequestFinished);

void BM_Render(benchmark::State& state) {
  if (!openPage(state)) return;
  for (int i = 0; i < 1000; i++) Metrics::requestFinished(200, i * 37);
  int64_t bytes = 0;
  for (auto _ : state) {
    ByteBuffer out;
    Metrics::render(out);
    bytes = out.readableBytes();
    benchmark::DoNotOptimize(out.readPointer());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_Render);

}  // namespace
