#include "wsgi/wsgi_response_builder.h"

#include "core/bytes.h"
#include "core/log.h"
#include "http/application_head.h"
#include "http/http_chars.h"
#include "http/response_writer.h"
#include "python/py_bytes_view.h"
#include "python/py_error.h"
#include "python/py_seq.h"
#include "wsgi/wsgi_head_block.h"
#include "wsgi/wsgi_start_response.h"

namespace at::WSGIResponseBuilder {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view badStatusText = "could not decode the response status";
constexpr std::string_view malformedStatus = "application returned a malformed status line";
constexpr std::string_view headersNotList = "start_response headers must be a list of pairs";
constexpr std::string_view notPair = "response headers must be (name, value) pairs";
constexpr std::string_view badName = "could not decode a response header name";
constexpr std::string_view badValue = "could not decode a response header value";
constexpr std::string_view badContentLength = "application supplied a malformed Content-Length";
constexpr std::string_view emptyName = "rejected an empty response header name";
constexpr std::string_view controlChars = "rejected a response header containing control characters";
constexpr std::string_view oversizedHeader = "rejected an oversized response header";
constexpr std::string_view refusedItem = "response body item must be bytes, not ";

// Head space reserved up front so that typical heads need no growth.
constexpr int64_t headReserve = 512;

// One application header read as bytes; releases its views when destroyed.
struct HeaderBytes {
  PyBytesView name;   // the name's bytes
  PyBytesView value;  // the value's bytes

  HeaderBytes() = default;
  HeaderBytes(const HeaderBytes&) = delete;
  HeaderBytes& operator=(const HeaderBytes&) = delete;
  ~HeaderBytes() {
    name.release();
    value.release();
  }
};

// Reads header i; an empty text on success, else the failure.
std::string_view readHeader(PyObject* headers, int64_t i, HeaderBytes& out) {
  auto pair = PySeq::pair(PySeq::item(headers, i));
  if (!pair) return notPair;
  auto name = PyBytesView::of(pair->first);
  if (!name) return badName;
  out.name = *name;
  auto value = PyBytesView::of(pair->second);
  if (!value) return badValue;
  out.value = *value;
  return {};
}

// What a list or tuple result holds, learnt in one walk before the head.
struct SequenceScan {
  int64_t total = -1;           // the body's length when every item is a bytes object, else -1
  PyObject* refused = nullptr;  // the first item that is not bytes-like (borrowed), or null
};

SequenceScan scanSequence(PyObject* result) {
  SequenceScan scan;
  if (!result || !PySeq::isSequence(result)) return scan;
  int64_t total = 0;
  for (int64_t i = 0, n = PySeq::count(result); i < n; i++) {
    PyObject* item = PySeq::item(result, i);
    if (at_is_bytes(item)) {
      if (total >= 0) total += at_bytes_len(item);
    } else if (at_is_bytes_like(item)) {
      total = -1;  // sent as it is, but not counted up front
    } else {
      scan.refused = item;
      return scan;
    }
  }
  scan.total = total;
  return scan;
}

// The Content-Length to announce, before the status rules apply: the
// application's own, or the exact total of a list or tuple, or -1.
int64_t lengthToAnnounce(int status, int64_t declared, int64_t sequenceTotal) {
  // A bodiless status announces at most what the application itself said.
  if (declared >= 0 || HTTPResponseWriter::statusForbidsBody(status)) return declared;
  return sequenceTotal;
}

struct HeadWriting {
  ByteBuffer& into;                     // the output
  const WSGIRequestSnapshot& snapshot;  // facts of the request
  int status;                           // the status code
  ByteSpan statusText;                  // the status as the application gave it
  PyObject* headers;                    // the application's header list
  int64_t sequenceTotal;                // the length of a list or tuple result of bytes, else -1
};

// The status line. A status without a reason phrase ("200" or "200 ") gets
// the standard one, so that every client sees the usual three-part line.
void writeStatus(const HeadWriting& w) {
  if (w.statusText.count <= 4)
    HTTPResponseWriter::writeStatusLine(w.into, w.status);
  else
    HTTPResponseWriter::writeStatusLine(w.into, w.statusText);
}

std::string_view writeHTTP1(const HeadWriting& w, WSGIHeadPlan& plan) {
  writeStatus(w);
  ApplicationHeadState state;
  for (int64_t i = 0; i < PySeq::count(w.headers); i++) {
    HeaderBytes h;
    if (std::string_view why = readHeader(w.headers, i, h); !why.empty()) return why;
    if (h.name.count == 0) return emptyName;
    switch (ApplicationHead::copyHeader(w.into, state, h.name.span(), h.value.span())) {
      case AppHeaderOutcome::written:
      case AppHeaderOutcome::absorbed:
        break;
      case AppHeaderOutcome::badContentLength:
        return badContentLength;
      case AppHeaderOutcome::rejected:
        return controlChars;
    }
  }
  int64_t announced = lengthToAnnounce(w.status, state.declaredLength, w.sequenceTotal);
  ResponseFraming framing = ApplicationHead::planFraming(w.status, announced, w.snapshot.httpMinor == 1);
  plan.keepAlive =
      ApplicationHead::finish(w.into, state, framing, w.snapshot.keepAlive, *w.snapshot.dates, w.snapshot.altSvc);
  plan.chunked = framing.chunked;
  plan.declaredLength = framing.contentLength;
  return {};
}

std::string_view writeStream(const HeadWriting& w, WSGIHeadPlan& plan) {
  WSGIHeadBlock::Writer block(w.into);
  ApplicationHeadState state;
  for (int64_t i = 0; i < PySeq::count(w.headers); i++) {
    HeaderBytes h;
    if (std::string_view why = readHeader(w.headers, i, h); !why.empty()) return why;
    ByteSpan name = h.name.span(), value = h.value.span();
    ResponseHeaderKind kind = HTTPResponseWriter::classify(name);
    if (auto managed = ApplicationHead::absorbManaged(state, kind, value)) {
      if (*managed == AppHeaderOutcome::badContentLength) return badContentLength;
      continue;
    }
    if (name.count == 0) return emptyName;
    if (!HTTPResponseWriter::validHeader(name, value)) return controlChars;
    if (!block.add(name, value)) return oversizedHeader;
    state.seen |= kind;
  }
  int64_t length =
      HTTPResponseWriter::contentLengthFor(w.status, lengthToAnnounce(w.status, state.declaredLength, w.sequenceTotal));
  if (length >= 0) {
    uint8_t digits[24];
    block.add("content-length"sv, ByteSpan(digits, writeDecimal(length, digits)));
  }
  if (!state.seen.contains(ResponseHeaderKind::date))
    block.add("date"sv, ByteSpan(w.snapshot.dates->bytes(), DateCache::count));
  if (!state.seen.contains(ResponseHeaderKind::server)) block.add("server"sv, HTTPResponseWriter::serverName);
  if (w.snapshot.altSvc.count > 0 && !state.seen.contains(ResponseHeaderKind::altSvc))
    block.add("alt-svc"sv, w.snapshot.altSvc);
  block.finish(w.status);
  plan.keepAlive = w.snapshot.keepAlive && !state.connectionClose;
  plan.chunked = false;
  plan.declaredLength = length;
  return {};
}

}  // namespace

int wsgiStatusCode(ByteSpan s) {
  if (s.count < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; i++) {
    uint8_t d = uint8_t(s.base[i] - '0');
    if (d > 9) return 0;
    code = code * 10 + d;
  }
  // An interim (1xx) status cannot end a response, and a WSGI application
  // has no way to take the connection over after a 101.
  if (code < 200 || code > 599) return 0;
  if (s.count > 3 && s.base[3] != ' ') return 0;
  for (int64_t i = 3; i < s.count; i++) {
    if (!isFieldValueChar(s.base[i])) return 0;
  }
  return code;
}

WSGIHeadPlan writeHead(ByteBuffer& into, PyObject* status, PyObject* headers, PyObject* startResponse,
                       PyObject* result, const WSGIRequestSnapshot& snapshot) {
  const int64_t before = into.readableBytes();
  WSGIHeadPlan plan;
  auto refuse = [&](std::string_view why) {
    // A decoding error leaves an exception behind; the failure text replaces it.
    PyError::discardPending();
    into.advanceWriter(before - into.readableBytes());
    WSGIHeadPlan failed;
    failed.failure = why;
    return failed;
  };

  if (!status || !at_is_str(status)) return refuse(badStatusText);
  auto text = PyBytesView::of(status);
  if (!text) return refuse(badStatusText);
  int code = wsgiStatusCode(text->span());
  if (code == 0) return refuse(malformedStatus);
  if (!headers || !PySeq::isSequence(headers)) return refuse(headersNotList);
  // A list or tuple is known whole: an item that cannot be sent is refused
  // while a 500 can still be answered.
  SequenceScan scan = scanSequence(result);
  if (scan.refused) {
    WSGIHeadPlan failed = refuse(refusedItem);
    failed.refusedItem = scan.refused;
    return failed;
  }

  into.reserve(headReserve);
  HeadWriting w{into, snapshot, code, text->span(), headers, scan.total};
  std::string_view why = snapshot.multiplexed ? writeStream(w, plan) : writeHTTP1(w, plan);
  if (!why.empty()) return refuse(why);

  plan.ok = true;
  plan.status = code;
  plan.suppressBody = snapshot.suppressBody || HTTPResponseWriter::statusForbidsBody(code);
  if (startResponse) WSGIStartResponse::markHeadersSent(startResponse);
  return plan;
}

int64_t refusedItemText(PyObject* item, char* out, int64_t cap) {
  if (cap < 1) return 0;
  LogLine line(reinterpret_cast<uint8_t*>(out), cap - 1);
  line.str(refusedItem);
  line.cstr(at_type_name(item));
  out[line.len] = 0;
  return line.len;
}

bool writeBodyPart(ByteBuffer& into, PyObject* part, bool chunked, WSGIBodyLimit& limit) {
  const uint8_t* data = nullptr;
  int64_t count = 0;
  PyObject* owner = nullptr;
  if (at_as_bytes(part, &data, &count, &owner) != 0) return false;
  int64_t n = count > 0 ? limit.take(count) : 0;
  if (n > 0) {
    if (chunked)
      HTTPResponseWriter::writeChunk(into, ByteSpan(data, n));
    else
      into.write(data, n);
  }
  at_release_bytes(owner);
  return true;
}

}  // namespace at::WSGIResponseBuilder
