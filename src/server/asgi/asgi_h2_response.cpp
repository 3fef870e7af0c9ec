// "http.response.start" on an HTTP/2 stream: the application's headers
// become an HPACK block under the same rules as HTTP/1.1. What HTTP/1.1
// manages itself (Content-Length, Transfer-Encoding, Connection and the
// other connection-specific fields) is left out the same way here; only
// what no protocol can carry fails.
#include "core/bytes.h"
#include "http/application_head.h"
#include "http/h2_response_field.h"
#include "http/hpack_encoder.h"
#include "http/response_writer.h"
#include "python/interned.h"
#include "server/asgi/asgi_headers.h"
#include "server/asgi/asgi_internal.h"
#include "server/http2/h2_connection.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// A field the server adds itself: its name is a lowercase token.
void encodeField(std::string_view name, ByteSpan value, ByteBuffer& lowered, ByteBuffer& into) {
  encodeResponseField(ByteSpan(name), value, lowered, into, &h2FieldMemo());
}

// Checks, lowers and encodes one application header.
bool encodeHeader(ApplicationHeadState& state, ByteSpan name, ByteSpan value, H2Connection& h2) {
  ResponseHeaderKind kind = HTTPResponseWriter::classify(name);
  if (auto managed = ApplicationHead::absorbManaged(state, kind, value)) {
    if (*managed == AppHeaderOutcome::badContentLength) return asgiRaise(at_exc_value(), "malformed content-length");
    return true;
  }
  switch (encodeResponseField(name, value, h2.lowered, h2.scratch, &h2FieldMemo())) {
    case H2FieldOutcome::encoded:
      state.seen |= kind;
      return true;
    case H2FieldOutcome::leftOut:
      return true;
    case H2FieldOutcome::emptyName:
      return asgiRaise(at_exc_value(), "empty response header name");
    case H2FieldOutcome::pseudoHeader:
      return asgiRaise(at_exc_value(), "header is not valid in HTTP/2");
    case H2FieldOutcome::badValue:
      return asgiRaise(at_exc_value(), "header contains a control character");
    case H2FieldOutcome::badName:
      return asgiRaise(at_exc_value(), "header name is not a token");
  }
  return true;
}

}  // namespace

bool asgiH2ResponseStart(Worker& worker, int32_t slot, int status, PyObject* message) {
  H2Connection* h2 = h2ParentOf(worker, slot);
  if (!h2) return asgiRaise(at_exc_runtime(), "the connection is gone");
  Connection& c = worker.table[slot];
  worker.dates.refresh();
  ByteBuffer& block = h2->scratch;
  block.clear();
  HPACKEncoder::encodeStatus(status, block);
  ApplicationHeadState state;
  PyObject* headers = at_dict_get(message, Interned::get(PyKey::headers));
  if (headers && !at_is(headers, at_none()) &&
      !asgiEachHeader(headers, [&](ByteSpan name, ByteSpan value) { return encodeHeader(state, name, value, *h2); }))
    return false;

  uint8_t digits[24];
  int64_t encodedLength = -1;
  if (HTTPResponseWriter::statusForbidsBody(status)) {
    c.flags.insert(ConnFlags::suppressBody);
    c.responseRemaining = 0;
    encodedLength = 0;
  } else {
    c.responseRemaining = state.declaredLength;
    encodedLength = state.declaredLength;
  }
  if (encodedLength >= 0)
    encodeField("content-length", ByteSpan(digits, writeDecimal(encodedLength, digits)), h2->lowered, block);
  if (!state.seen.contains(ResponseHeaderKind::date))
    encodeField("date", ByteSpan(worker.dates.bytes(), DateCache::count), h2->lowered, block);
  if (!state.seen.contains(ResponseHeaderKind::server))
    encodeField("server", HTTPResponseWriter::serverName, h2->lowered, block);
  if (worker.config.hasAltSvc() && !state.seen.contains(ResponseHeaderKind::altSvc))
    encodeField("alt-svc", worker.config.altSvcValue(), h2->lowered, block);
  // A response that can carry no body ends with its HEADERS frame; the
  // application's (empty) body message then only completes it.
  bool endStream = c.flags.contains(ConnFlags::suppressBody) && encodedLength <= 0;
  writeHeaderBlock(worker, slot, ByteSpan(block.readPointer(), block.readableBytes()), endStream);
  worker.logAccess(slot, status);
  c.flags.insert(ConnFlags::responseStarted);
  h2FlushParent(worker, c.parentSlot);
  return true;
}

}  // namespace at
