// A WSGI response on a stream: the head builder (maybe on a pool thread)
// staged a neutral head block at the front of the stream's output; here, on
// the worker thread, it becomes a real header block.
#include "core/log.h"
#include "server/http2/h2_internal.h"
#include "wsgi/wsgi_head_block.h"
#include "wsgi/wsgi_staged_headers.h"

namespace at {
namespace {

uint32_t get32(const uint8_t* p) { return HTTP2::readUInt32(p); }

}  // namespace

bool startMultiplexedWSGI(Worker& worker, int32_t slot) {
  Connection& s = worker.table[slot];
  ByteBuffer& out = s.write;
  if (out.readableBytes() < 4) return true;
  int64_t following = get32(out.readPointer());
  if (out.readableBytes() < following + 4) return true;  // the producer adds the rest
  std::optional<WSGIHeadBlock::View> view = WSGIHeadBlock::read(ByteSpan(out.readPointer(), out.readableBytes()));
  if (!view) {
    Log::error("the staged response head is malformed");
    out.clear();
    h2FailRequest(worker, slot, 500);
    return false;
  }
  H2Connection* h2 = h2ParentOf(worker, slot);
  if (!h2) {
    worker.closeConnection(slot);
    return false;
  }
  ByteBuffer& block = h2->scratch;
  block.clear();
  HPACKEncoder::encodeStatus(view->status, block);
  if (!encodeStagedHeaders(*view, h2->lowered, block, &h2FieldMemo())) {
    Log::error("a response header cannot be sent over HTTP/2");
    out.clear();
    h2FailRequest(worker, slot, 500);
    return false;
  }
  out.consume(view->size);
  // A body that may not be sent: the HEADERS frame ends the stream when
  // nothing follows the block.
  bool endStream = s.flags.contains(ConnFlags::suppressBody) && out.isEmpty() &&
                   s.flags.contains(ConnFlags::responseComplete);
  writeHeaderBlock(worker, slot, ByteSpan(block.readPointer(), block.readableBytes()), endStream);
  worker.logAccess(slot, view->status);
  s.flags.insert(ConnFlags::responseStarted);
  return true;
}

}  // namespace at
