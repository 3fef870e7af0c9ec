#pragma once
// The pieces of the ASGI layer shared by its source files: the worker's ASGI
// state, the support-module functions it calls, and the connection lookups
// behind the Python-visible callables.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "asgi/asgi_scope_builder.h"
#include "core/byte_span.h"
#include "platform/at_py.h"
#include "python/py_key.h"
#include "python/py_ref.h"

namespace at {

class Worker;

// The support module's functions, fetched once per process.
struct ASGIGlue {
  PyRef spawn;       // spawn(loop, coro, done_cb) -> task
  PyRef resolve;     // resolve(future, value)
  PyRef runUntil;    // run_until(loop, coro)
  PyRef runLoop;     // run_loop(loop, pollfd, drain)
  PyRef stopLoop;    // stop_loop(loop)
  PyRef armTimer;    // arm_timer(loop, callback)
  PyRef taskError;   // task_error(task) -> traceback text or None
  PyRef finish;      // finish(loop, lifespan, timeout_ms, cancel_ms, shutdown_ms)
  PyRef newLoop;     // new_loop(prefer_uvloop)
};

// The worker's ASGI state, kept in ApplicationHooks.context.
struct ASGIContext {
  PyRef app;                              // the application callable
  PyRef loop;                             // the worker's event loop
  PyRef lifespan;                         // the lifespan driver, or null without lifespan
  PyRef createFuture;                     // the loop's bound create_future
  PyRef createTask;                       // the loop's bound create_task
  PyRef addDoneCallbackName;              // "add_done_callback", for calls on each task
  PyRef cancelledName;                    // "cancelled"
  PyRef exceptionName;                    // "exception"
  std::optional<ASGIScopeBuilder> scope;  // builds every request's scope
  PyRef drainCallback;                    // asyncio calls it when the poller is readable
  PyRef timerCallback;                    // the housekeeping timer, re-armed by itself
  PyRef flushCallback;                    // writes the connections in flushTokens
  PyRef callSoon;                         // the loop's bound call_soon
  std::vector<uint64_t> flushTokens;      // tokens of connections whose output waits for the turn's end
  bool flushScheduled = false;            // flushCallback is queued on the loop
};

// The UTF-8 text of a str (empty for anything else, or a text that cannot
// be encoded; no exception is left pending). Valid while `o` lives.
std::string_view asgiText(PyObject* o);

// The process-wide glue, or null before asgiFetchGlue succeeded.
ASGIGlue* asgiGlue();
bool asgiFetchGlue();

ASGIContext* asgiContextOf(Worker& worker);

// A message's "type" is the interned `key` or equal to `text`.
bool asgiTypeIs(PyObject* type, PyKey key, std::string_view text);

// The slot a callable's (token, request serial) still names, or -1 when the
// connection is gone, reused, or has moved on to another request.
int32_t asgiLiveSlot(Worker* worker, int64_t token, int64_t serial);

// The Python-visible callables of one request.
PyObject* asgiReceive(int64_t token, int64_t serial, PyObject* args, PyObject* kwargs);
PyObject* asgiWebSocketReceive(int64_t token, int64_t serial, PyObject* args, PyObject* kwargs);
PyObject* asgiSend(int64_t token, int64_t serial, PyObject* args, PyObject* kwargs);
PyObject* asgiTaskDone(int64_t token, int64_t serial, PyObject* args, PyObject* kwargs);

// Worker hooks.
void dispatchASGI(Worker& worker, int32_t slot);
// Starts the application's task for `scope` on the slot; false when it was
// refused (answered 500).
bool asgiStartTask(Worker& worker, int32_t slot, PyObject* scope, bool websocket);
// Starts a WebSocket session for an upgrade request with this key.
void dispatchWebSocket(Worker& worker, int32_t slot, ByteSpan key);
void asgiBodyProgress(Worker& worker, int32_t slot);
void asgiWriterDrained(Worker& worker, int32_t slot);
void asgiConnectionClosing(Worker& worker, int32_t slot);
void asgiScheduleFlush(Worker& worker, int32_t slot);

// Resolves a waiting receive() when a message is ready.
void asgiDeliverPendingReceive(Worker& worker, int32_t slot);

// The HTTP/1 response messages; false with an exception for the application.
bool asgiResponseStart(Worker& worker, int32_t slot, PyObject* message);
// The start of a response on an HTTP/2 stream, with its checked final status.
bool asgiH2ResponseStart(Worker& worker, int32_t slot, int status, PyObject* message);
bool asgiResponseBody(Worker& worker, int32_t slot, PyObject* message);

}  // namespace at
