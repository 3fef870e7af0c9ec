// The shared metrics page.
#include "platform/at_metrics.h"

#include <string.h>
#include <sys/mman.h>

namespace {

constexpr int cellsPerSlot = 32;  // 256 bytes

uint64_t* g_page = nullptr;           // base of the mapping, null until mapped
int32_t g_slots = 0;                  // slots in the page; 0 before mapping
thread_local int32_t g_local_slot = 0;  // the slot this thread counts into

constexpr uint64_t bucketEdges[AT_METRIC_BUCKETS] = {
    500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

// The cell, or null when the page, the slot or the index does not allow it.
inline uint64_t* cell(int slot, int index) {
  if (!g_page || slot < 0 || slot >= g_slots || unsigned(index) >= unsigned(AT_METRICS_CELLS)) return nullptr;
  return g_page + size_t(slot) * cellsPerSlot + unsigned(index);
}

}  // namespace

int at_metrics_init(int slots) {
  if (g_page) return 0;
  if (slots < 1) slots = 1;
  size_t size = size_t(slots) * cellsPerSlot * sizeof(uint64_t);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1;
  memset(p, 0, size);
  g_page = static_cast<uint64_t*>(p);
  g_slots = slots;
  return 0;
}

int at_metrics_enabled() { return g_page ? 1 : 0; }
int at_metrics_slots() { return g_slots; }
void at_metrics_bind(int slot) { g_local_slot = slot; }

void at_metrics_add(int slot, int index, uint64_t n) {
  if (uint64_t* c = cell(slot, index)) *c += n;
}

void at_metrics_set(int slot, int index, uint64_t v) {
  if (uint64_t* c = cell(slot, index)) *c = v;
}

void at_metrics_add_local(int index, uint64_t n) { at_metrics_add(g_local_slot, index, n); }
void at_metrics_set_local(int index, uint64_t v) { at_metrics_set(g_local_slot, index, v); }

uint64_t at_metrics_sum(int index) {
  if (!g_page || unsigned(index) >= unsigned(AT_METRICS_CELLS)) return 0;
  uint64_t total = 0;
  for (int32_t s = 0; s < g_slots; s++) total += g_page[size_t(s) * cellsPerSlot + unsigned(index)];
  return total;
}

int at_metrics_bucket(int64_t micros) {
  // Most responses are fast: a forward scan stops early.
  int b = 0;
  while (b < AT_METRIC_BUCKETS && int64_t(bucketEdges[b]) < micros) b++;
  return b;
}

uint64_t at_metric_bucket_edge(int i) { return unsigned(i) < unsigned(AT_METRIC_BUCKETS) ? bucketEdges[i] : 0; }
