// DATA frames and receive credit.
#include "server/http2/h2_internal.h"

namespace at {
namespace {

// Returns the connection's credit once half the window was used.
void creditConnection(Worker& worker, int32_t parent, H2Connection& h2, bool& wrote) {
  // Credit is returned in batches, not per frame: with an own initial window of 65536 the
  // threshold is 32768, so 20000 pending bytes wait and 40000 go out in one WINDOW_UPDATE.
  int64_t threshold = h2.initialWindowSize / 2;
  if (h2.pendingRecvUpdate < threshold) return;
  // Stream 0 addresses the connection window. The frame only lands in the parent's write buffer;
  // the caller decides when to flush.
  HTTP2::writeWindowUpdate(0, uint32_t(h2.pendingRecvUpdate), worker.table[parent].write);
  h2.recvWindow += h2.pendingRecvUpdate;
  h2.pendingRecvUpdate = 0;
  wrote = true;
}

}  // namespace

void h2FlushWindowUpdates(Worker& worker, int32_t slot) {
  H2Connection* h2 = h2ParentOf(worker, slot);
  if (!h2) return;
  Connection& s = worker.table[slot];
  int32_t parent = s.parentSlot;
  bool wrote = false;
  int64_t threshold = h2->initialWindowSize / 2;
  // Stream credit goes back only while the body is still open. After the peer's END_STREAM it can
  // send no more DATA, so an update would be wasted.
  if (s.pendingRecvUpdate >= threshold && s.bodyRemaining != 0) {
    HTTP2::writeWindowUpdate(s.streamID, uint32_t(s.pendingRecvUpdate), worker.table[parent].write);
    s.recvWindow += s.pendingRecvUpdate;
    s.pendingRecvUpdate = 0;
    wrote = true;
  }
  // The connection's credit is checked whether or not the stream's went out, since the two
  // accumulate separately.
  creditConnection(worker, parent, *h2, wrote);
  // One flush carries both updates.
  if (wrote) h2FlushParent(worker, parent);
}

void h2BodyConsumed(Worker& worker, int32_t slot, int64_t count) {
  // Non-positive counts and slots that are not HTTP/2 streams are ignored.
  if (count <= 0 || !worker.table[slot].isStream()) return;
  worker.table[slot].pendingRecvUpdate += count;
  h2FlushWindowUpdates(worker, slot);
}

void h2HandleData(Worker& worker, int32_t parent, const H2FrameHeader& h, const uint8_t* payload) {
  H2Connection& h2 = h2Of(worker, parent);
  uint32_t generation = worker.table[parent].generation;
  if (h.streamID == 0) return h2ConnectionError(worker, parent, H2Error::protocolError);
  // Flow control counts the whole payload, padding included, so the connection window is charged
  // before the padding is stripped.
  h2.recvWindow -= h.length;
  if (h2.recvWindow < 0) return h2ConnectionError(worker, parent, H2Error::flowControlError);
  h2.pendingRecvUpdate += h.length;
  int64_t length = h.length;
  if (!h2StripPadding(h, payload, length)) return h2ConnectionError(worker, parent, H2Error::protocolError);

  int32_t stream = h2.streams.find(h.streamID);
  // Bytes for an unknown stream still used connection window, so its credit is settled first. An
  // identifier above lastPeerStream was never opened, which is fatal; a lower one belongs to a
  // closed stream and gets RST_STREAM.
  if (stream < 0) {
    bool wrote = false;
    creditConnection(worker, parent, h2, wrote);
    if (h.streamID > h2.lastPeerStream) return h2ConnectionError(worker, parent, H2Error::protocolError);
    h2WriteReset(worker, parent, h.streamID, H2Error::streamClosed);
    h2FlushParent(worker, parent);
    return;
  }
  Connection& s = worker.table[stream];
  s.lastActivity = at_monotonic_ms();
  s.recvWindow -= h.length;
  if (s.recvWindow < 0) return h2StreamError(worker, parent, h.streamID, H2Error::flowControlError);
  // A body already ended by END_STREAM or trailers cannot take more DATA.
  if (s.bodyRemaining == 0) return h2StreamError(worker, parent, h.streamID, H2Error::streamClosed);
  // A closing stream still counts its bytes against the limits but does not store them.
  bool closing = s.state == ConnState::closing;
  s.bodyReceived += length;
  if (s.bodyReceived > worker.config.maxBodySize)
    return h2StreamError(worker, parent, h.streamID, closing ? H2Error::noError : H2Error::enhanceYourCalm);
  if (!closing) s.body.write(payload, length);
  // Padding is never handed to the application: its credit goes back with
  // the next data the application takes.
  s.pendingRecvUpdate += h.length - length;
  bool hasLength = s.head.flags.contains(HTTPRequestFlag::hasContentLength);
  // Checked per frame, so a body overrunning its content-length fails at the first excess frame
  // rather than at the end.
  if (hasLength && s.bodyReceived > s.head.contentLength)
    return h2StreamError(worker, parent, h.streamID, H2Error::protocolError);
  bool ended = h.flags.contains(H2Flags::endStream);
  if (ended) {
    s.bodyRemaining = 0;
    if (hasLength && s.head.contentLength != s.bodyReceived)
      return h2StreamError(worker, parent, h.streamID, H2Error::protocolError);
    if (closing) {
      h2CloseStream(worker, stream, nullptr);
      return;
    }
  }
  if (closing || !worker.app.bodyStreams) {
    // Bytes nobody will read, and a buffered WSGI body (bounded by the body
    // limit above), give their credit back at once: an upload larger than
    // the window neither stalls nor starves the other streams.
    s.pendingRecvUpdate += length;
    h2FlushWindowUpdates(worker, stream);
    // The flush inside may have closed the parent; the generation tells a reused slot from the
    // same connection.
    if (!h2Alive(worker, parent, generation)) return;
    if (closing) return;
  }
  Connection& now = worker.table[stream];
  if (!worker.app.bodyStreams) {
    // WSGI is dispatched once, at END_STREAM, and only if the stream is still waiting for its
    // body.
    if (!ended || now.state != ConnState::readingBody) return;
    now.state = ConnState::dispatching;
    worker.dispatch(stream);
  } else if (worker.app.bodyProgress) {
    worker.app.bodyProgress(worker, stream);
  }
  // The dispatch or progress callback may have closed the parent.
  if (h2Alive(worker, parent, generation)) h2FlushParent(worker, parent);
}

}  // namespace at
