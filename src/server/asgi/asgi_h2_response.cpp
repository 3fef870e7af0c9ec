// "http.response.start" on an HTTP/2 stream: the application's headers
// become an HPACK block under the same rules as HTTP/1.1. What HTTP/1.1
// manages itself (Content-Length, Transfer-Encoding, Connection and the
// other connection-specific fields) is left out the same way here; only
// what no protocol can carry fails.
#include "core/bytes.h"
#include "http/application_head.h"
#include "http/h2_frame.h"
#include "http/hpack_encoder.h"
#include "http/response_writer.h"
#include "python/interned.h"
#include "server/asgi/asgi_headers.h"
#include "server/asgi/asgi_internal.h"
#include "server/http2/h2_connection.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// Encodes a field through the thread's memo; `name` is lowercase.
void encodeField(const uint8_t* name, int64_t nameLength, ByteSpan value, ByteBuffer& into) {
  HPACKFieldMemo& memo = h2FieldMemo();
  if (memo.append(name, nameLength, value.base, value.count, into)) return;
  int64_t before = into.readableBytes();
  HPACKEncoder::encode(name, nameLength, value.base, value.count, into);
  memo.remember(name, nameLength, value.base, value.count, into.readPointer() + before, into.readableBytes() - before);
}

void encodeField(std::string_view name, ByteSpan value, ByteBuffer& into) {
  encodeField(reinterpret_cast<const uint8_t*>(name.data()), int64_t(name.size()), value, into);
}

// Checks, lowers and encodes one application header.
bool encodeHeader(ApplicationHeadState& state, ByteSpan name, ByteSpan value, H2Connection& h2) {
  ResponseHeaderKind kind = HTTPResponseWriter::classify(name);
  if (auto managed = ApplicationHead::absorbManaged(state, kind, value)) {
    if (*managed == AppHeaderOutcome::badContentLength) return asgiRaise(at_exc_value(), "malformed content-length");
    return true;
  }
  // A field remembered by the memo passed every check below.
  if (h2FieldMemo().append(name.base, name.count, value.base, value.count, h2.scratch)) {
    state.seen |= kind;
    return true;
  }
  if (name.count == 0) return asgiRaise(at_exc_value(), "empty response header name");
  if (name.base[0] == ':') return asgiRaise(at_exc_value(), "header is not valid in HTTP/2");
  if (HTTP2::isConnectionSpecific(name.base, name.count)) return true;
  if (!HTTP2::validFieldValue(value.base, value.count))
    return asgiRaise(at_exc_value(), "header contains a control character");
  ByteBuffer& lowered = h2.lowered;
  lowered.clear();
  lowered.reserve(name.count);
  uint8_t* out = lowered.writePointer();
  for (int64_t i = 0; i < name.count; i++) {
    uint8_t b = name.base[i];
    out[i] = b >= 'A' && b <= 'Z' ? uint8_t(b + 32) : b;
  }
  if (!HTTP2::validFieldName(out, name.count)) return asgiRaise(at_exc_value(), "header name is not a token");
  int64_t before = h2.scratch.readableBytes();
  HPACKEncoder::encode(out, name.count, value.base, value.count, h2.scratch);
  h2FieldMemo().remember(name.base, name.count, value.base, value.count, h2.scratch.readPointer() + before,
                         h2.scratch.readableBytes() - before);
  state.seen |= kind;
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
  if (encodedLength >= 0) encodeField("content-length", ByteSpan(digits, writeDecimal(encodedLength, digits)), block);
  if (!state.seen.contains(ResponseHeaderKind::date))
    encodeField("date", ByteSpan(worker.dates.bytes(), DateCache::count), block);
  if (!state.seen.contains(ResponseHeaderKind::server)) encodeField("server", HTTPResponseWriter::serverName, block);
  if (worker.config.hasAltSvc() && !state.seen.contains(ResponseHeaderKind::altSvc))
    encodeField("alt-svc", worker.config.altSvcValue(), block);
  // A response that can carry no body ends with its HEADERS frame; the
  // application's (empty) body message then only completes it.
  bool endStream = c.flags.contains(ConnFlags::suppressBody) && encodedLength <= 0;
  writeHeaderBlock(worker, slot, ByteSpan(block.readPointer(), block.readableBytes()), endStream);
  c.flags.insert(ConnFlags::responseStarted);
  h2FlushParent(worker, c.parentSlot);
  return true;
}

}  // namespace at
