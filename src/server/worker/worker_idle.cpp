// What a connection holds between requests. A kept-alive connection that
// waits for its next request needs no buffer at all: its read and write
// blocks go back to the pool and come back with the next bytes, so thousands
// of idle connections cost their slot and little else. When the table is
// full, the longest-idle of them makes room for a new connection.
#include <cstdlib>

#include "server/worker/worker.h"

namespace at {

void Worker::takeReadBlock(Connection& c) {
  if (c.read.allocated()) return;
  BufferPool::Block block = pool.take();
  c.read = ByteBuffer::adopting(block.pointer, block.size);
}

void Worker::takeWriteBlock(Connection& c) {
  if (c.write.allocated()) return;
  BufferPool::Block block = pool.take();
  c.write = ByteBuffer::adopting(block.pointer, block.size);
  c.writePooled = true;
}

void Worker::releaseRead(Connection& c) {
  if (!c.read.allocated()) return;
  ByteBuffer::Released block = c.read.release();
  if (c.isStream()) {
    std::free(block.storage);
  } else {
    // Top-level read buffers always start as pool blocks (a grown one is
    // freed by the pool, which still counts it back).
    pool.give(block.storage, block.capacity);
  }
}

void Worker::releaseWrite(Connection& c) {
  if (c.write.allocated()) {
    ByteBuffer::Released block = c.write.release();
    if (c.writePooled) {
      pool.give(block.storage, block.capacity);
    } else {
      std::free(block.storage);
    }
  }
  c.writePooled = false;
}

void Worker::restIdle(int32_t slot) {
  Connection& c = table[slot];
  if (c.isStream() || c.state != ConnState::readingHead || !c.read.isEmpty() || c.requestCount == 0) return;
  releaseRead(c);
  if (c.write.isEmpty()) releaseWrite(c);
  c.body.destroy();
  c.headStore.destroy();
  c.headInStore = false;
  idle.append(table, slot);
}

bool Worker::inputWaiting(const Connection& c) const {
  if (c.fd < 0) return false;
  uint8_t byte;
  return at_peek(c.fd, &byte, 1) == 1;
}

bool Worker::reclaimIdleSlot() {
  int32_t slot = idle.oldest();
  for (int probe = 0; probe < maxReclaimProbes && slot >= 0; probe++) {
    int32_t next = IdleList::next(table, slot);
    if (inputWaiting(table[slot])) {
      // Its next request is on the way: not idle. Its readiness event
      // serves it; it rejoins the list once answered.
      idle.remove(table, slot);
    } else {
      closeConnection(slot);
      return true;
    }
    slot = next;
  }
  return false;
}

bool Worker::serveWaitingInput(int32_t slot) {
  Connection& c = table[slot];
  if (c.flags.contains(ConnFlags::peerClosed) || !inputWaiting(c)) return false;
  c.lastActivity = at_monotonic_ms();
  handleReadable(slot);
  return true;
}

}  // namespace at
