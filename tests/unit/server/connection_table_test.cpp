/*
 * Tests the fixed-capacity connection table together with the poll tokens that name its slots.
 * allocate pops the head of a last-in-first-out free list and bumps that slot's generation, and
 * release pushes the slot back. A token packs the slot into its low 24 bits and the generation
 * above them, so resolve returns -1 for a token whose slot was freed or reused. Reserved tokens
 * sit above every connection token. The file also covers capacity clamping, moves, headBase and
 * ConnFlags set operations.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "server/connection/connection_table.h"
#include "server/connection/poll_token.h"

namespace at {
namespace {

// A fresh table chains its free slots 0→1→…→4 and ends the chain with -1; every slot starts at
// generation 0 with empty defaults.
TEST(ConnectionTable, FreshSlotsAndFreeListInIndexOrder) {
  ConnectionTable table(5);
  EXPECT_EQ(table.capacity(), 5);
  EXPECT_EQ(table.firstFree(), 0);
  EXPECT_EQ(table.liveCount(), 0);
  for (int32_t i = 0; i < 5; i++) {
    const Connection& c = table[i];
    EXPECT_EQ(c.nextFree, i < 4 ? i + 1 : -1);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.generation, 0u);
    EXPECT_EQ(c.state, ConnState::free);
    EXPECT_TRUE(c.flags.isEmpty());
    EXPECT_EQ(c.parentSlot, -1);
    EXPECT_EQ(c.responseRemaining, -1);
    EXPECT_EQ(c.bodyRemaining, 0);
    EXPECT_EQ(c.chunked.maxTrailerBytes, 32768);
    EXPECT_EQ(c.head.method, HTTPMethod::other);
    EXPECT_FALSE(c.read.allocated());
    EXPECT_EQ(c.tls, nullptr);
    EXPECT_EQ(c.task, nullptr);
    EXPECT_EQ(c.ws, nullptr);
    EXPECT_EQ(c.poolJob, nullptr);
  }
}

// Each allocation takes the lowest free slot of a fresh table, raises its generation to 1 and
// unlinks it. Once the table is full, allocate returns -1 and the live count does not change.
TEST(ConnectionTable, AllocatesUntilFull) {
  ConnectionTable table(4);
  for (int32_t i = 0; i < 4; i++) {
    int32_t slot = table.allocate();
    EXPECT_EQ(slot, i);
    EXPECT_EQ(table[slot].generation, 1u);
    EXPECT_EQ(table[slot].nextFree, -1);
    EXPECT_TRUE(table[slot].isLive());
    EXPECT_EQ(table.liveCount(), i + 1);
  }
  EXPECT_TRUE(table.isFull());
  EXPECT_EQ(table.allocate(), -1);
  EXPECT_EQ(table.liveCount(), 4);
}

// Reusing the only slot raises its generation to 2.
TEST(ConnectionTable, CapacityOneRefusesTheSecondConnection) {
  ConnectionTable table(1);
  EXPECT_EQ(table.allocate(), 0);
  EXPECT_EQ(table.allocate(), -1);
  table.release(0);
  EXPECT_EQ(table.allocate(), 0);
  EXPECT_EQ(table[0].generation, 2u);
}

// Releasing 1 and then 3 leaves 3 on top of the free list, so 3 comes back first; each reuse bumps
// only that slot's generation.
TEST(ConnectionTable, ReleasedSlotsAreReusedLastInFirstOutWithNewGenerations) {
  ConnectionTable table(4);
  for (int i = 0; i < 4; i++) table.allocate();
  table.release(1);
  table.release(3);
  EXPECT_EQ(table[1].state, ConnState::free);
  EXPECT_EQ(table.liveCount(), 2);
  EXPECT_EQ(table.firstFree(), 3);
  EXPECT_EQ(table.allocate(), 3);
  EXPECT_EQ(table.allocate(), 1);
  EXPECT_EQ(table[3].generation, 2u);
  EXPECT_EQ(table[1].generation, 2u);
  EXPECT_EQ(table[0].generation, 1u);
  EXPECT_EQ(table.allocate(), -1);
}

// resolve accepts a token only while its slot is live and the generations match. After release and
// reallocation the old token carries generation 1 against the slot's 2, so it is refused.
TEST(ConnectionTable, StaleTokensAreRejected) {
  ConnectionTable table(3);
  int32_t slot = table.allocate();
  uint64_t first = table.tokenOf(slot);
  EXPECT_EQ(table.resolve(first), slot);

  table.release(slot);
  EXPECT_EQ(table.resolve(first), -1);  // the slot is free
  EXPECT_FALSE(table.isCurrent(slot, 1));

  ASSERT_EQ(table.allocate(), slot);
  uint64_t second = table.tokenOf(slot);
  EXPECT_NE(first, second);
  EXPECT_EQ(table.resolve(first), -1);  // the slot belongs to a newer connection
  EXPECT_EQ(table.resolve(second), slot);
  EXPECT_TRUE(table.isCurrent(slot, 2));
  EXPECT_FALSE(table.isCurrent(slot, 1));

  // Tokens of slots that were never allocated or lie outside the table.
  EXPECT_EQ(table.resolve(PollToken::make(1, 0)), -1);
  // Slot 1 was never allocated and slot 7 lies beyond a capacity of 3, so both tokens are refused.
  EXPECT_EQ(table.resolve(PollToken::make(1, 1)), -1);
  EXPECT_EQ(table.resolve(PollToken::make(7, 1)), -1);
  EXPECT_FALSE(table.isCurrent(-1, 0));
}

// The generation counter wraps modulo 2^32 on allocation: 0xFFFFFFFF becomes 0, a token for
// generation 0 resolves, the old maximum is refused, and the next reuse gives 1.
TEST(ConnectionTable, GenerationWrapsToZeroAndGoesOn) {
  ConnectionTable table(2);
  table[1].generation = 0xFFFFFFFFu;  // as after 2^32 - 1 allocations
  table.allocate();                   // slot 0
  int32_t slot = table.allocate();
  ASSERT_EQ(slot, 1);
  EXPECT_EQ(table[1].generation, 0u);
  EXPECT_EQ(table.resolve(PollToken::make(1, 0)), 1);
  EXPECT_EQ(table.resolve(PollToken::make(1, 0xFFFFFFFFu)), -1);
  table.release(1);
  EXPECT_EQ(table.allocate(), 1);
  EXPECT_EQ(table[1].generation, 1u);
}

// A release of a free, out-of-range or never-allocated slot changes nothing. After it, the two
// remaining allocations yield distinct slots, neither equal to b, and then the table is full.
TEST(ConnectionTable, DoubleAndForeignReleasesChangeNothing) {
  ConnectionTable table(3);
  int32_t a = table.allocate();
  int32_t b = table.allocate();
  table.release(a);
  table.release(a);  // must not link the slot into the free list twice
  table.release(-1);
  table.release(3);
  table.release(2);  // never allocated
  EXPECT_EQ(table.liveCount(), 1);
  int32_t x = table.allocate();
  int32_t y = table.allocate();
  EXPECT_NE(x, y);
  EXPECT_NE(x, b);
  EXPECT_NE(y, b);
  EXPECT_EQ(table.allocate(), -1);
  EXPECT_EQ(table.liveCount(), 3);
}

// A slot released straight after allocate, with no other setup, returns to the free list and can
// be allocated again.
TEST(ConnectionTable, SlotReleasedBeforeItsStateWasSetIsFreedProperly) {
  ConnectionTable table(1);
  int32_t slot = table.allocate();
  EXPECT_EQ(table.resolve(table.tokenOf(slot)), slot);
  table.release(slot);  // e.g. registering the socket failed right after allocate
  EXPECT_EQ(table.liveCount(), 0);
  EXPECT_EQ(table.allocate(), slot);
}

// A bounded random run against a simple model: every allocation is a slot not
// in use, the most recently freed slot comes back first, counts always agree.
TEST(ConnectionTable, RandomAllocateReleaseMatchesModel) {
  constexpr int capacity = 64;
  ConnectionTable table(capacity);
  std::vector<int32_t> freeStack;  // model of the free list, top at the back
  // Pushing slots from capacity-1 down to 0 leaves slot 0 on top, which matches the index order of
  // a fresh free list.
  for (int i = capacity - 1; i >= 0; i--) freeStack.push_back(i);
  std::set<int32_t> live;
  std::vector<uint32_t> generations(capacity, 0);
  std::mt19937 rng(12345);
  for (int step = 0; step < 20000; step++) {
    // When nothing is live the step must allocate; when no slot is free the step must release;
    // otherwise a coin flip decides.
    bool doAllocate = live.empty() || (freeStack.size() > 0 && rng() % 2 == 0);
    if (doAllocate) {
      int32_t slot = table.allocate();
      ASSERT_EQ(slot, freeStack.back());
      freeStack.pop_back();
      ASSERT_TRUE(live.insert(slot).second);
      generations[size_t(slot)]++;
      ASSERT_EQ(table[slot].generation, generations[size_t(slot)]);
    } else {
      auto it = live.begin();
      std::advance(it, long(rng() % live.size()));
      int32_t slot = *it;
      uint64_t token = table.tokenOf(slot);
      table.release(slot);
      // A token taken before release must be refused at once.
      ASSERT_EQ(table.resolve(token), -1);
      live.erase(it);
      freeStack.push_back(slot);
    }
    ASSERT_EQ(table.liveCount(), int64_t(live.size()));
    ASSERT_EQ(table.isFull(), freeStack.empty());
  }
}

// The 24-bit slot field holds at most 2^24-1 = 16777215 slots, so larger requests clamp down and
// requests of 0 or below clamp up to 1.
TEST(ConnectionTable, CapacityIsClampedToTheTokenSlotField) {
  EXPECT_EQ(ConnectionTable::maxCapacity, 16777215);
  EXPECT_EQ(ConnectionTable::clampCapacity(16777215), 16777215);
  EXPECT_EQ(ConnectionTable::clampCapacity(16777216), 16777215);
  EXPECT_EQ(ConnectionTable::clampCapacity(int64_t(1) << 40), 16777215);
  EXPECT_EQ(ConnectionTable::clampCapacity(0), 1);
  EXPECT_EQ(ConnectionTable::clampCapacity(-3), 1);
  EXPECT_EQ(ConnectionTable::clampCapacity(4096), 4096);
  ConnectionTable tiny(0);
  EXPECT_EQ(tiny.capacity(), 1);
  // The highest slot of a full-size table round-trips through a token with
  // any generation, and never looks like a reserved token.
  const int32_t last = int32_t(ConnectionTable::maxCapacity - 1);
  // Even with generation 0xFFFFFFFF the top slot gives a token below 2^56, because the 32
  // generation bits sit above the 24 slot bits; this keeps it clear of the reserved values.
  for (uint32_t generation : {0u, 1u, 0x00FFFFFFu, 0xFFFFFFFFu}) {
    uint64_t token = PollToken::make(last, generation);
    EXPECT_EQ(PollToken::slot(token), last);
    EXPECT_EQ(PollToken::generation(token), generation);
    EXPECT_FALSE(PollToken::isReserved(token));
  }
}

// A move leaves the source with capacity 0, and slot 0 stays live in the target, so c hands out 1
// and is then full. After destroy the capacity is 0 and allocate returns -1.
TEST(ConnectionTable, MovesHandOverTheSlots) {
  ConnectionTable a(2);
  int32_t slot = a.allocate();
  a[slot].fd = 42;
  ConnectionTable b(std::move(a));
  EXPECT_EQ(a.capacity(), 0);
  EXPECT_EQ(b.capacity(), 2);
  EXPECT_EQ(b[slot].fd, 42);
  EXPECT_EQ(b.liveCount(), 1);
  ConnectionTable c;
  c = std::move(b);
  EXPECT_EQ(c.allocate(), 1);
  EXPECT_EQ(c.allocate(), -1);
  c.destroy();
  EXPECT_EQ(c.capacity(), 0);
  EXPECT_EQ(c.allocate(), -1);
}

// headBase is null until the read buffer holds data. It then points headOrigin bytes into the read
// buffer, and once headInStore is set it points at the start of headStore instead.
TEST(Connection, HeadBaseFollowsWhereTheHeadLives) {
  ConnectionTable table(1);
  Connection& c = table[table.allocate()];
  EXPECT_EQ(c.headBase(), nullptr);
  c.read = ByteBuffer(64);
  c.read.write(std::string_view("xxGET / HTTP/1.1\r\n\r\n"));
  c.headOrigin = 2;
  EXPECT_EQ(c.headBase(), c.read.pointerAt(2));
  c.headStore = ByteBuffer(32);
  c.headStore.write(std::string_view("GET / HTTP/1.1\r\n\r\n"));
  c.headInStore = true;
  EXPECT_EQ(c.headBase(), c.headStore.pointerAt(0));
}

// perRequest is exactly the listed flags, so removing it keeps keepAlive and trustedPeer. contains
// needs all the given bits and intersects needs any one of them. The final raw value shows
// trustedPeer as 0x800 and webtransportMode as 0x20000.
TEST(ConnFlags, PerRequestMaskAndSetOperations) {
  const ConnFlags perRequest = ConnFlags::owesContinue | ConnFlags::chunkedResponse | ConnFlags::responseStarted |
                               ConnFlags::responseComplete | ConnFlags::suppressBody | ConnFlags::disconnected |
                               ConnFlags::disconnectSent | ConnFlags::bodyDelivered | ConnFlags::endStreamSent |
                               ConnFlags::outputWaiter;
  EXPECT_EQ(ConnFlags::perRequest, perRequest);

  ConnFlags f;
  f.insert(ConnFlags::keepAlive | ConnFlags::responseStarted | ConnFlags::trustedPeer | ConnFlags::endStreamSent);
  f.remove(ConnFlags::perRequest);
  EXPECT_EQ(f, ConnFlags::keepAlive | ConnFlags::trustedPeer);
  EXPECT_TRUE(f.contains(ConnFlags::keepAlive));
  EXPECT_FALSE(f.contains(ConnFlags::keepAlive | ConnFlags::peerClosed));
  EXPECT_TRUE(f.intersects(ConnFlags::keepAlive | ConnFlags::peerClosed));
  f.set(ConnFlags::keepAlive, false);
  f.set(ConnFlags::webtransportMode, true);
  EXPECT_EQ(f.rawValue, 0x800u | 0x20000u);
}

TEST(PollToken, SlotAndGenerationLayout) {
  // Example: slot 5 and generation 3 give 3<<24 | 5 = 0x3000005, and slot 0 with generation 0 is
  // the token 0.
  EXPECT_EQ(PollToken::make(5, 3), (uint64_t(3) << 24) | 5);
  EXPECT_EQ(PollToken::slot(PollToken::make(0xABCDEF, 7)), 0xABCDEF);
  EXPECT_EQ(PollToken::generation(PollToken::make(0xABCDEF, 7)), 7u);
  EXPECT_EQ(PollToken::make(0, 0), 0u);
  EXPECT_EQ(PollToken::maxConnectionToken, 0x00FFFFFFFFFFFFFFull);
}

TEST(PollToken, ReservedTokensNeverCollideWithConnections) {
  const uint64_t reserved[] = {
      PollToken::listener, PollToken::signals, PollToken::pool, PollToken::quic, PollToken::metrics,
      PollToken::metricsPending(0), PollToken::metricsPending(7), PollToken::metricsLinger(0),
      PollToken::metricsLinger(7)};
  EXPECT_EQ(PollToken::listener, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(PollToken::signals, 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(PollToken::pool, 0xFFFFFFFFFFFFFFFDull);
  EXPECT_EQ(PollToken::quic, 0xFFFFFFFFFFFFFFFCull);
  EXPECT_EQ(PollToken::metrics, 0xFFFFFFFFFFFFFFFBull);
  // metricsPending(7) lies 7 above metricsPending(0), still below metrics.
  EXPECT_EQ(PollToken::metricsPending(0), 0xFFFFFFFFFFFFFFEFull);
  EXPECT_EQ(PollToken::metricsPending(7), 0xFFFFFFFFFFFFFFF6ull);

  // A table whose every slot is live must still not claim a reserved token,
  // even one whose low 24 bits name a valid slot.
  ConnectionTable table(16);
  // Fill every slot so that any accidental match against a live connection would show.
  while (table.allocate() >= 0) {
  }
  for (uint64_t token : reserved) {
    EXPECT_TRUE(PollToken::isReserved(token));
    EXPECT_GT(token, PollToken::maxConnectionToken);
    EXPECT_EQ(table.resolve(token), -1) << std::hex << token;
  }
  // Giving every slot the generation carried by metricsPending(0) still does not make that token
  // resolve.
  for (int i = 0; i < 16; i++) {
    table[i].generation = uint32_t(PollToken::generation(PollToken::metricsPending(0)));
    EXPECT_EQ(table.resolve(PollToken::metricsPending(0)), -1);
  }
}

// metricsPendingIndex maps each pending token back to its index and returns nothing for values
// just outside the pending range, for other reserved tokens and for connection tokens.
TEST(PollToken, MetricsPendingIndex) {
  for (int i = 0; i < PollToken::metricsPendingCount; i++)
    EXPECT_EQ(PollToken::metricsPendingIndex(PollToken::metricsPending(i)), i);
  const uint64_t others[] = {PollToken::metricsPendingBase - 1, PollToken::metricsPendingBase + 8,
                             PollToken::metrics, PollToken::listener, PollToken::quic, 0,
                             PollToken::make(7, 9)};
  for (uint64_t token : others) EXPECT_FALSE(PollToken::metricsPendingIndex(token).has_value()) << std::hex << token;
}

}  // namespace
}  // namespace at
