#pragma once
// The pieces of WSGI dispatch shared by its source files.
#include <cstdint>

#include "platform/at_py.h"
#include "wsgi/wsgi_body_limit.h"
#include "wsgi/wsgi_response_builder.h"
#include "wsgi/wsgi_runtime.h"

namespace at {

class Worker;

// The worker's WSGI state, kept in ApplicationHooks.context.
struct WSGIDispatchContext {
  WSGIRuntime runtime;  // prototype environ and header keys
};

// One request run on the worker thread; lives on its stack and is the
// context of the write() sink.
struct InlineWSGIState {
  Worker* worker = nullptr;     // the worker serving the request
  int32_t slot = -1;            // the connection slot
  uint32_t generation = 0;      // the slot's generation when the request began
  WSGIHeadPlan plan;            // the head that went out, once headersSent
  WSGIBodyLimit limit;          // body bytes the declared length still allows
  bool headersSent = false;     // the head has been written
  bool aborted = false;         // the connection failed or the head was refused

  // The connection is still the one the request arrived on.
  bool connectionLive() const;
};

// Runs the application and writes the whole response.
void runInline(WSGIRuntime& runtime, PyObject* environ, PyObject* startResponse, InlineWSGIState& state);

// Writes the head (unless write() did) and the body, then hands the
// connection to the worker's writing state.
void emitWSGIResponse(InlineWSGIState& state, PyObject* startResponse, PyObject* result, PyObject* iterator,
                      PyObject* first);
// The body after the head, its end, and the hand-over.
void emitWSGIBody(InlineWSGIState& state, PyObject* startResponse, PyObject* result, PyObject* iterator,
                  PyObject* first);
// Writes the body parts; false when the connection was closed on the way.
bool produceWSGIBody(InlineWSGIState& state, PyObject* result, PyObject* iterator, PyObject* first);
// Writes the head start_response was given (with `result` when known, for its
// length) into the connection's output and records it on the connection and
// in the state. When the head is refused, logs why and returns false with the
// output as it was.
bool writeWSGIHead(InlineWSGIState& state, PyObject* startResponse, PyObject* result);
// Pending output goes to the client now: an HTTP/1 connection is written
// synchronously (waiting for the socket while it is full), a stream hands
// its bytes to its connection. False when the connection was closed.
bool pushWSGIOutput(InlineWSGIState& state);
// Logs the error line for a body item that is not bytes, naming its type.
void logRefusedItem(PyObject* item);
// What the head builder needs to know about the request on `slot`.
WSGIRequestSnapshot snapshotOf(Worker& worker, int32_t slot);

// The write() sink of inline requests, and what it does.
int inlineSink(void* context, PyObject* startResponse, PyObject* data);
int legacyWriteInline(InlineWSGIState& state, PyObject* startResponse, PyObject* data);

}  // namespace at
