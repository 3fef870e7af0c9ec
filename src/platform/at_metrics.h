#pragma once
// The metrics page: one anonymous shared mapping, created before any worker is
// forked or started, in which every worker counts into a slot of its own.
// A slot is 256 bytes (four cache lines) of unsigned 64-bit cells, so two
// workers never write the same line; any process reads the totals by summing
// the slots. Each slot has a single writer, so adds and stores are plain.
// Every function returns at once; none of them blocks or logs.
#include <cstdint>

// Cells 0 to 27 of a slot are in use; the rest of the slot is never touched.
inline constexpr int AT_METRICS_CELLS = 28;
// Latency buckets with a cell of their own; a sample past the last edge
// falls into bucket AT_METRIC_BUCKETS, which has none.
inline constexpr int AT_METRIC_BUCKETS = 14;

// Maps max(slots, 1) zero-filled slots, shared with every process forked
// afterwards. Once the page exists, returns 0 and changes nothing; -1 with
// errno set when the mapping fails.
int at_metrics_init(int slots);
// 1 when the page exists, else 0.
int at_metrics_enabled();
// Slots in the page; 0 before it is mapped.
int at_metrics_slots();
// The slot the calling thread counts into with the _local calls (0 until bound).
void at_metrics_bind(int slot);
// Add to or store in a cell. Nothing happens for an index outside 0 to 27,
// a slot outside the page, or when there is no page.
void at_metrics_add(int slot, int index, uint64_t n);
void at_metrics_set(int slot, int index, uint64_t v);
void at_metrics_add_local(int index, uint64_t n);
void at_metrics_set_local(int index, uint64_t v);
// The cell summed over every slot, wrapping at 2^64; 0 for an index outside
// 0 to 27 or when there is no page.
uint64_t at_metrics_sum(int index);
// The first bucket whose upper edge (inclusive, in microseconds) is at least
// `micros`, or AT_METRIC_BUCKETS when it is past them all.
int at_metrics_bucket(int64_t micros);
// The upper edge of bucket i in microseconds; 0 for i outside the buckets.
uint64_t at_metric_bucket_edge(int i);
