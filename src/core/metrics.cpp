/*
 * Counts responses and request latency into the calling thread's slot, and renders the totals over
 * every slot as text exposition. requestFinished maps a status to one of five class cells. For a
 * non-negative duration it also adds the sample to the count, the microsecond sum and one
 * per-bucket cell. render sums every cell once into a local array. It then writes the labelled
 * request counter, the unlabelled families from plainFamilies and the duration histogram, turning
 * the per-bucket counts into running totals as it goes.
 */
#include "core/metrics.h"

#include <string_view>

namespace at::Metrics {

void requestFinished(int status, int64_t micros) {
  // Classes 2 to 5 map to cells 1 to 4, so 404 gives class 4 and cell 3, requests4xx; anything
  // else, such as 150, 600 or a negative status, lands in requests1xx.
  int statusClass = status / 100;
  add(statusClass >= 2 && statusClass <= 5 ? statusClass - 1 : requests1xx, 1);
  if (micros < 0) return;
  add(durationCount, 1);
  add(durationSumUs, uint64_t(micros));
  int b = at_metrics_bucket(micros);
  // A sample past the last bucket raises only durationCount, which render writes as the +Inf
  // bucket.
  if (b < AT_METRIC_BUCKETS) add(firstBucket + b, 1);
}

namespace {

constexpr std::string_view durationFamily = "ambertail_request_duration_seconds";

// A family without labels, read from one cell (or, for -1, the slot count).
struct Family {
  std::string_view name;  // the metric name
  std::string_view type;  // counter or gauge
  std::string_view help;  // the HELP text
  int cell;               // the cell summed for its value; -1 for the number of slots
};

constexpr Family plainFamilies[] = {
    {"ambertail_connections_accepted_total", "counter", "Connections accepted.", connectionsAccepted},
    {"ambertail_connections_closed_total", "counter", "Connections closed.", connectionsClosed},
    {"ambertail_connections_rejected_total", "counter", "Connections refused for want of a slot or a descriptor.",
     connectionsRefused},
    {"ambertail_connections_active", "gauge", "Connections open right now.", connectionsActive},
    {"ambertail_connection_slots", "gauge", "Connection table capacity, summed over workers.", connectionSlots},
    {"ambertail_buffer_pool_hits_total", "counter", "Read buffers taken from the pool's free list.", bufferHits},
    {"ambertail_buffer_pool_misses_total", "counter", "Read buffers that had to be allocated.", bufferMisses},
    {"ambertail_workers", "gauge", "Workers sharing these counters.", -1},
};

// Decimal digits of v into `into` (room for 20); returns how many.
int formatUnsigned(uint64_t v, uint8_t* into) {
  uint8_t reversed[20];
  int n = 0;
  // A do-while, so zero still yields the single digit 0.
  do {
    reversed[n++] = uint8_t('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; i++) into[i] = reversed[n - 1 - i];
  return n;
}

// Whole seconds, a point and exactly six digits of microseconds, into `into`
// (room for 27); returns how many bytes.
int formatSeconds(uint64_t micros, uint8_t* into) {
  int n = formatUnsigned(micros / 1000000, into);
  into[n] = '.';
  uint64_t fraction = micros % 1000000;
  // Fills positions n+6 down to n+1 from the lowest digit, padding with zeros: 250 microseconds
  // becomes 0.000250 and 1500000 becomes 1.500000.
  for (int i = 6; i >= 1; i--, fraction /= 10) into[n + i] = uint8_t('0' + fraction % 10);
  return n + 7;
}

void writeUnsigned(ByteBuffer& out, uint64_t v) {
  uint8_t text[20];
  out.write(text, formatUnsigned(v, text));
}

void writeSeconds(ByteBuffer& out, uint64_t micros) {
  uint8_t text[27];
  out.write(text, formatSeconds(micros, text));
}

void writeHeader(ByteBuffer& out, std::string_view name, std::string_view type, std::string_view help) {
  out.write("# HELP ");
  out.write(name);
  out.writeByte(' ');
  out.write(help);
  out.write("\n# TYPE ");
  out.write(name);
  out.writeByte(' ');
  out.write(type);
  out.writeByte('\n');
}

// name{label="value"} count
void writeLabelled(ByteBuffer& out, std::string_view name, std::string_view label, std::string_view value,
                   uint64_t count) {
  out.write(name);
  out.writeByte('{');
  out.write(label);
  out.write("=\"");
  out.write(value);
  out.write("\"} ");
  writeUnsigned(out, count);
  out.writeByte('\n');
}

void writeBucket(ByteBuffer& out, std::string_view le, uint64_t count) {
  writeLabelled(out, "ambertail_request_duration_seconds_bucket", "le", le, count);
}

}  // namespace

void render(ByteBuffer& out) {
  out.reserve(4096);  // the whole exposition, so it is allocated once
  uint64_t cells[AT_METRICS_CELLS];
  // Each cell is summed once here, so the +Inf bucket and _count below read the same duration
  // count.
  for (int i = 0; i < AT_METRICS_CELLS; i++) cells[i] = sum(i);

  constexpr std::string_view requests = "ambertail_requests_total";
  writeHeader(out, requests, "counter", "Responses sent, by status class.");
  static constexpr std::string_view classes[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  // The five class cells are consecutive, so class c is found at requests1xx + c.
  for (int c = 0; c < 5; c++) writeLabelled(out, requests, "status", classes[c], cells[requests1xx + c]);

  for (const Family& f : plainFamilies) {
    writeHeader(out, f.name, f.type, f.help);
    out.write(f.name);
    out.writeByte(' ');
    // The workers family has cell -1 and reports the slot count instead of a summed cell.
    writeUnsigned(out, f.cell < 0 ? uint64_t(at_metrics_slots()) : cells[f.cell]);
    out.writeByte('\n');
  }

  writeHeader(out, durationFamily, "histogram", "Time from dispatch to the response head being queued.");
  uint64_t cumulative = 0;
  for (int b = 0; b < AT_METRIC_BUCKETS; b++) {
    // Cells hold each bucket's own count, but exposition buckets are cumulative, so bucket b shows
    // the sum of buckets 0 to b.
    cumulative += cells[firstBucket + b];
    uint8_t edge[27];
    int length = formatSeconds(at_metric_bucket_edge(b), edge);
    writeBucket(out, std::string_view(reinterpret_cast<const char*>(edge), size_t(length)), cumulative);
  }
  writeBucket(out, "+Inf", cells[durationCount]);
  out.write(durationFamily);
  out.write("_sum ");
  writeSeconds(out, cells[durationSumUs]);
  out.writeByte('\n');
  out.write(durationFamily);
  out.write("_count ");
  writeUnsigned(out, cells[durationCount]);
  out.writeByte('\n');
}

}  // namespace at::Metrics
