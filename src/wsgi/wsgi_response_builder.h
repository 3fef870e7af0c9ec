#pragma once
// Turns what a WSGI application gave (status, headers, result, body parts)
// into response bytes: an HTTP/1.x head or a staged head block for a
// multiplexed stream, and framed body parts. Touches no worker state, so it
// also runs on application threads over a buffer of their own.
#include <cstdint>
#include <string_view>

#include "core/byte_buffer.h"
#include "core/byte_span.h"
#include "core/date_cache.h"
#include "platform/at_py.h"
#include "wsgi/wsgi_body_limit.h"

namespace at {

// What the head builder needs to know of the request, copied from the
// connection so that no other thread reads the connection.
struct WSGIRequestSnapshot {
  uint8_t httpMinor = 1;             // the request's HTTP minor version (1 allows chunked responses)
  bool keepAlive = true;             // the connection may be kept open
  bool suppressBody = false;         // the request was HEAD: no body bytes are sent
  const DateCache* dates = nullptr;  // the worker's cached Date value
  ByteSpan altSvc;                   // Alt-Svc value to advertise; empty for none (and on HTTP/3)
  bool multiplexed = false;          // an HTTP/2 or HTTP/3 stream: a staged head block is written
};

// The outcome of writing a head.
struct WSGIHeadPlan {
  bool ok = false;                // the head was written
  int status = 0;                 // the status code
  bool chunked = false;           // the body goes out in chunked transfer coding
  bool keepAlive = true;          // the connection may stay open afterwards
  bool suppressBody = false;      // no body bytes are written (HEAD, 1xx, 204, 304)
  int64_t declaredLength = -1;    // the Content-Length sent, -1 when none was sent
  std::string_view failure;       // why the head was refused; empty when ok
  PyObject* refusedItem = nullptr;  // the result's item that is not bytes, when that was why (borrowed)
};

namespace WSGIResponseBuilder {

// Writes the head for `status` and `headers` (as given to start_response)
// into `into`. `result` is the application's return value when known (a list
// or tuple of bytes gets an exact Content-Length; one holding an item that is
// not bytes-like is refused, naming that item) or null when write() sends
// the head. On success `startResponse` (when not null) is marked as having
// sent its headers. On failure `into` is left as it was, no exception is
// pending, and the plan's failure text says why.
WSGIHeadPlan writeHead(ByteBuffer& into, PyObject* status, PyObject* headers, PyObject* startResponse,
                       PyObject* result, const WSGIRequestSnapshot& snapshot);

// Appends the bytes of `part` that `limit` allows, as one chunk when
// chunked. False with an exception pending when `part` is not bytes-like.
bool writeBodyPart(ByteBuffer& into, PyObject* part, bool chunked, WSGIBodyLimit& limit);

// The error text for a body item that is not bytes-like, naming its type
// ("response body item must be bytes, not str"), into `out` with a NUL
// after it; returns its length, at most cap - 1.
int64_t refusedItemText(PyObject* item, char* out, int64_t cap);

// The code of a status line ("200", "404 Not Found"), or 0 when it is not
// three digits from 200 to 599 followed by nothing or a space, or when it
// holds a control byte (anything below 32 but tab, or 127) that would end
// or split the line on the wire.
int wsgiStatusCode(ByteSpan status);

}  // namespace WSGIResponseBuilder
}  // namespace at
