// Reading from a connection's socket into its read or body buffer.
#include "server/tls/transport.h"
#include "server/worker/worker.h"

namespace at {

bool Worker::fill(int32_t slot, FillTarget target, int64_t limit) {
  Connection& c = table[slot];
  for (;;) {
    int64_t room;
    ssize_t n;
    if (target == FillTarget::read) {
      if (c.read.readableBytes() >= limit) return true;
      takeReadBlock(c);
      c.read.reserve(config.readBufferSize);
      room = c.read.writableBytes();
      n = transportRead(c, c.read.writePointer(), size_t(room));
      if (n > 0) c.read.advanceWriter(n);
    } else {
      if (c.bodyRemaining <= 0 || c.body.readableBytes() >= limit) return true;
      room = c.bodyRemaining < config.readBufferSize ? c.bodyRemaining : config.readBufferSize;
      c.body.reserve(room);
      n = transportRead(c, c.body.writePointer(), size_t(room));
      if (n > 0) {
        c.body.advanceWriter(n);
        c.bodyRemaining -= n;
      }
    }
    if (n > 0) {
      // A read that filled the room may have left more in the socket; a
      // TLS session may hold more decrypted records than one read takes.
      if (n < room && !transportHasPending(c)) return true;
      continue;
    }
    if (n == 0) {
      c.flags.insert(ConnFlags::peerClosed);
      return true;
    }
    int e = at_errno();
    if (at_err_is_intr(e)) continue;
    if (at_err_is_again(e)) return true;
    closeConnection(slot);
    return false;
  }
}

}  // namespace at
