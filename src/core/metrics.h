#pragma once
// The server's counters on the shared metrics page: what each cell means, the
// calls that count into the calling thread's slot, and the text exposition
// (version 0.0.4) of the totals over every slot.
#include <cstdint>

#include "core/byte_buffer.h"
#include "platform/at_metrics.h"

namespace at::Metrics {

// Cell indices within a slot: the contract between the counting code and render.
enum Cell : int {
  requests1xx = 0,          // responses below 200, or 600 and above
  requests2xx = 1,          // responses with a 2xx status
  requests3xx = 2,          // responses with a 3xx status
  requests4xx = 3,          // responses with a 4xx status
  requests5xx = 4,          // responses with a 5xx status
  connectionsAccepted = 5,  // connections accepted
  connectionsClosed = 6,    // connections closed
  connectionsActive = 7,    // gauge: connections open in this worker
  connectionsRefused = 8,   // table full, or accept failed for want of a descriptor
  connectionSlots = 9,      // gauge: this worker's connection table capacity
  bufferHits = 10,          // read buffers taken from a pool's free list
  bufferMisses = 11,        // read buffers that had to be allocated
  durationCount = 12,       // request-duration samples
  durationSumUs = 13,       // sum of the samples, in microseconds
  firstBucket = 14,         // bucket b's own (not cumulative) count is at firstBucket + b
};

inline bool enabled() { return at_metrics_enabled() != 0; }
inline void bind(int slot) { at_metrics_bind(slot); }
// On the calling thread's slot.
inline void add(int index, uint64_t n) { at_metrics_add_local(index, n); }
inline void set(int index, uint64_t v) { at_metrics_set_local(index, v); }
// Over every slot.
inline uint64_t sum(int index) { return at_metrics_sum(index); }

// Counts one response by status class and, when `micros` (dispatch to head
// queued) is not negative, as a latency sample. No system call.
void requestFinished(int status, int64_t micros);
// Appends the whole exposition of the totals.
void render(ByteBuffer& out);

}  // namespace at::Metrics
