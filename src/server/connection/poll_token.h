#pragma once
// The 64-bit value registered with the poller for every descriptor of a worker.
// A connection's token is its generation above a 24-bit slot index, so an event
// maps to its slot with a mask and is checked with one compare. A generation
// is 32 bits, so connection tokens stay below 2^56 and the reserved tokens at
// the top of the range can never equal one.
#include <cstdint>
#include <optional>

namespace at::PollToken {

inline constexpr int slotBits = 24;
inline constexpr uint64_t slotMask = 0xFFFFFF;

inline constexpr uint64_t make(int32_t slot, uint32_t generation) {
  return (uint64_t(generation) << slotBits) | (uint64_t(uint32_t(slot)) & slotMask);
}
inline constexpr int32_t slot(uint64_t token) { return int32_t(token & slotMask); }
inline constexpr uint32_t generation(uint64_t token) { return uint32_t(token >> slotBits); }

inline constexpr uint64_t listener = 0xFFFFFFFFFFFFFFFFull;  // the listening socket
inline constexpr uint64_t signals = 0xFFFFFFFFFFFFFFFEull;   // the signal pipe
inline constexpr uint64_t pool = 0xFFFFFFFFFFFFFFFDull;      // the WSGI pool's wake-up pipe
inline constexpr uint64_t quic = 0xFFFFFFFFFFFFFFFCull;      // the QUIC listener's UDP socket
inline constexpr uint64_t metrics = 0xFFFFFFFFFFFFFFFBull;   // the metrics listener
inline constexpr int metricsPendingCount = 8;                // metrics scrapes in progress at once
inline constexpr uint64_t metricsPendingBase = 0xFFFFFFFFFFFFFFEFull;
inline constexpr int metricsLingerCount = 8;                 // answered scrapes lingering at once
inline constexpr uint64_t metricsLingerBase = 0xFFFFFFFFFFFFFFE7ull;

// The token of pending metrics scrape i (0 to 7).
inline constexpr uint64_t metricsPending(int i) { return metricsPendingBase + uint64_t(i); }
// i for a pending-scrape token, nothing for any other token.
inline constexpr std::optional<int> metricsPendingIndex(uint64_t token) {
  if (token < metricsPendingBase || token >= metricsPendingBase + metricsPendingCount) return std::nullopt;
  return int(token - metricsPendingBase);
}

// The token of lingering scrape i (0 to 7).
inline constexpr uint64_t metricsLinger(int i) { return metricsLingerBase + uint64_t(i); }
inline constexpr std::optional<int> metricsLingerIndex(uint64_t token) {
  if (token < metricsLingerBase || token >= metricsLingerBase + metricsLingerCount) return std::nullopt;
  return int(token - metricsLingerBase);
}

// The largest token a connection can have, and the smallest reserved one.
inline constexpr uint64_t maxConnectionToken = make(int32_t(slotMask), 0xFFFFFFFFu);
inline constexpr uint64_t firstReserved = metricsLingerBase;
static_assert(metricsLinger(metricsLingerCount - 1) < metricsPendingBase);
static_assert(maxConnectionToken < firstReserved);
static_assert(metricsPending(metricsPendingCount - 1) < metrics);

inline constexpr bool isReserved(uint64_t token) { return token >= firstReserved; }

}  // namespace at::PollToken
