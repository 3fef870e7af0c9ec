/*
 * Exercises the byte buffer, the byte span, the buffer pool and the fatal allocation path, mostly
 * through their counters and offsets. Buffers grow by doubling from 512 bytes and compact when
 * compacting alone frees enough room. They hand storage out and back through release and adopting,
 * and die past a size cap. The pool recycles fixed-size blocks last in, first out, and counts
 * hits, misses and blocks still out.
 */
#include "core/byte_buffer.h"
#include "core/buffer_pool.h"
#include "core/alloc.h"
#include "core/log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

using namespace at;

// Copies only the unread bytes, from reader to writer offset, so a check sees exactly what a
// consumer would read next.
static std::string readable(const ByteBuffer& b) { return std::string(b.readableSpan().view()); }

TEST(ByteBuffer, GrowthFromEmptyDoublesFrom512) {
  ByteBuffer a;
  // An empty buffer starts at 512 bytes; 600 does not fit in 512, so the next check doubles once
  // to 1024.
  a.reserve(1);
  EXPECT_EQ(a.allocatedCapacity(), 512);
  ByteBuffer b;
  b.reserve(600);
  EXPECT_EQ(b.allocatedCapacity(), 1024);
}

TEST(ByteBuffer, CompactsWhenThatIsEnoughElseGrowsKeepingOffsets) {
  ByteBuffer b(1024);
  b.advanceWriter(1000);
  // Byte i holds i mod 256, so after compaction the first readable byte should be 800 mod 256,
  // which is 32.
  for (int i = 0; i < 1000; i++) b.pointerAt(0)[i] = uint8_t(i);
  b.consume(800);
  b.reserve(500);  // 224 + 800 reclaimable: compaction alone
  EXPECT_EQ(b.allocatedCapacity(), 1024);
  // Compaction moved the 200 unread bytes to the front, so the reader is back at 0 and the
  // capacity is unchanged.
  EXPECT_EQ(b.readerOffset(), 0);
  EXPECT_EQ(b.readableBytes(), 200);
  EXPECT_EQ(b.byteAt(0), uint8_t(800 % 256));

  ByteBuffer c(1024);
  c.advanceWriter(1000);
  c.consume(800);
  c.reserve(900);  // compaction is not enough: grow, consumed bytes stay in front
  // Compacting would free only 1024 - 200 = 824 bytes, fewer than 900, so the buffer doubles and
  // moves nothing.
  EXPECT_EQ(c.allocatedCapacity(), 2048);
  EXPECT_EQ(c.readerOffset(), 800);
  EXPECT_EQ(c.writerOffset(), 1000);
}

TEST(ByteBuffer, ConsumeAllResetsIndices) {
  ByteBuffer b;
  b.write("hello world");
  b.consume(6);
  EXPECT_EQ(readable(b), "world");
  b.consume(5);
  // Consuming the last readable byte rewinds both offsets, so later writes start at the front
  // without a compaction.
  EXPECT_EQ(b.readerOffset(), 0);
  EXPECT_EQ(b.writerOffset(), 0);
  EXPECT_TRUE(b.isEmpty());
}

TEST(ByteBuffer, Writers) {
  ByteBuffer b;
  b.write("a");
  b.writeByte('b');
  b.writeCRLF();
  b.writeDecimal(0);
  b.writeByte(' ');
  b.writeDecimal(9223372036854775807LL);
  b.writeByte(' ');
  b.writeDecimal(-5);  // writes nothing
  b.writeHex(255);
  b.writeByte(' ');
  b.writeHex(0);
  b.writeByte(' ');
  // Hex is written in lower case with no prefix and no padding: 0 gives "0", 255 gives "ff".
  b.writeHex(0xffffffffffffffffULL);
  // The callback gets at least the asked-for room and returns how many bytes it wrote; only those
  // count as written, so a single '!' appears.
  b.withWritableBytes(4, [](uint8_t* p, int64_t room) -> int64_t {
    EXPECT_GE(room, 4);
    p[0] = '!';
    return 1;
  });
  EXPECT_EQ(readable(b), "ab\r\n0 9223372036854775807 ff 0 ffffffffffffffff!");
}

TEST(ByteBuffer, MoveAndRelease) {
  ByteBuffer a;
  a.write("xyz");
  ByteBuffer b(std::move(a));
  // Moving takes the storage, so the source owns nothing afterwards.
  EXPECT_FALSE(a.allocated());
  EXPECT_EQ(readable(b), "xyz");
  // release hands out the storage pointer and capacity and leaves the buffer empty and
  // unallocated; adopting wraps them again with nothing readable.
  auto r = b.release();
  EXPECT_FALSE(b.allocated());
  EXPECT_EQ(b.readableBytes(), 0);
  ByteBuffer c = ByteBuffer::adopting(r.storage, r.capacity);
  EXPECT_EQ(c.allocatedCapacity(), r.capacity);
  EXPECT_EQ(c.readableBytes(), 0);
}

TEST(ByteBufferDeath, GrowingPastTheCapIsFatal) {
  ByteBuffer b;
  b.write("x");
  // Asking for the cap on top of one held byte passes the limit, and the process dies printing the
  // requested size.
  EXPECT_DEATH(b.reserve(maxBufferCapacity),
               "out of memory: could not allocate [0-9]+ bytes for a buffer past the largest this server grows");
}

TEST(ByteSpan, DropFirstClampsAndPrefix) {
  ByteSpan s("abcdef");
  EXPECT_EQ(s.dropFirst(2).view(), "cdef");
  // dropFirst clamps: more than the length gives an empty span and a negative count drops nothing;
  // prefix clamps the same way.
  EXPECT_EQ(s.dropFirst(10).count, 0);
  EXPECT_EQ(s.dropFirst(-1).view(), "abcdef");
  EXPECT_EQ(s.prefix(3).view(), "abc");
  EXPECT_EQ(s.prefix(30).view(), "abcdef");
}

TEST(BufferPool, ReusesLastInFirstOutAndFreesMisfits) {
  // Blocks of 4096 bytes, with at most 2 kept for reuse.
  BufferPool pool(4096, 2);
  auto a = pool.take();
  auto b = pool.take();
  auto c = pool.take();
  EXPECT_EQ(pool.outstanding(), 3);
  // The pool starts with nothing kept, so each of the first three takes allocates.
  EXPECT_EQ(pool.misses(), 3u);
  pool.give(a.pointer, a.size);
  pool.give(b.pointer, b.size);
  pool.give(c.pointer, c.size);  // pool full: freed
  EXPECT_EQ(pool.retained(), 2);
  EXPECT_EQ(pool.outstanding(), 0);
  auto d = pool.take();
  EXPECT_EQ(d.pointer, b.pointer);  // most recently given
  EXPECT_EQ(pool.hits(), 1u);
  // A grown buffer (different capacity) is not retained.
  ByteBuffer grown = ByteBuffer::adopting(d.pointer, d.size);
  // 5000 does not fit in 4096, so the storage grows; a block whose size differs from the pool's is
  // freed, not kept.
  grown.reserve(5000);
  auto r = grown.release();
  pool.give(r.storage, r.capacity);
  EXPECT_EQ(pool.retained(), 1);
  pool.give(nullptr, 0);
  // give counts a return even for a null pointer, so with nothing out the count drops below zero.
  EXPECT_EQ(pool.outstanding(), -1);
}

TEST(BufferPool, ZeroBlockSizeGivesNothing) {
  // A zero block size makes take return a null block, which is still counted as out.
  BufferPool pool(0, 4);
  auto b = pool.take();
  EXPECT_EQ(b.pointer, nullptr);
  EXPECT_EQ(b.size, 0);
  // The owner hands back what it took, null included: the count balances.
  EXPECT_EQ(pool.outstanding(), 1);
  pool.give(b.pointer, b.size);
  EXPECT_EQ(pool.outstanding(), 0);
}

TEST(AllocationFailureDeath, AbortsEvenWhenTheLogIsSilent) {
  // Each EXPECT_EXIT runs in a child process, so the silent level set here does not reach the
  // second check, which prints the error line.
  EXPECT_EXIT(
      {
        Log::level = LogLevel::silent;
        allocationFailed(1 << 20, "a new buffer");
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  EXPECT_EXIT(allocationFailed(1 << 20, "a new buffer"), ::testing::KilledBySignal(SIGABRT),
              "^\\[error\\] out of memory: could not allocate 1048576 bytes for a new buffer\n$");
}
