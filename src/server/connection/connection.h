#pragma once
// One slot of a worker's connection table. A slot is a TCP (or Unix)
// connection, an HTTP/2 or HTTP/3 request stream (no socket, points to its
// parent slot), or the stand-in of a QUIC connection. The record carries the
// fields of every protocol; each protocol owns its own fields. Slots refer to
// each other by index, never by pointer.
//
// Objects of later layers are held through pointers owned by the slot (null
// when absent): whoever closes the slot frees them (the worker's close path),
// the table itself never does.
#include <cstdint>

#include "core/byte_buffer.h"
#include "http/chunked_decoder.h"
#include "http/request_head.h"
#include "server/connection/conn_flags.h"
#include "server/connection/conn_state.h"

typedef struct _object PyObject;
struct at_tls;

namespace at {

class H2Connection;
class H3Connection;
class QUICConnection;
class WTSession;
struct WebSocketState;
class WSGIJob;
struct WSGIProducer;

struct Connection {
  // Trailer limit of the chunked decoder in a fresh slot.
  static constexpr int64_t initialTrailerLimit = 32768;

  int32_t fd = -1;                // the socket, or -1 (stream slots, QUIC connection slots, closed slots)
  uint32_t generation = 0;        // bumped (wrapping) each time the slot is allocated
  ConnState state = ConnState::free;  // see ConnState
  ConnFlags flags;                // see ConnFlags
  uint32_t interest = 0;          // the PollMask bits currently registered for fd
  ByteBuffer read;                // received bytes not yet parsed or consumed (a pooled block for TCP)
  ByteBuffer write;               // response bytes not yet written to the socket or the parent
  ByteBuffer body;                // request body bytes buffered for the application (staged for the spool file when there is one)
  bool writePooled = false;       // write's storage was taken from the worker's BufferPool
  int32_t bodySpoolFD = -1;       // unnamed file the request body is spooled to, or -1 while it stays in memory
  int64_t bodySpooled = 0;        // body bytes written to the spool file so far
  HTTPRequestHead head;           // the current request's parsed head
  int64_t headOrigin = 0;         // offset in read at which the current head's bytes start
  bool headInStore = false;       // the head's bytes were copied into headStore
  ByteBuffer headStore;           // copy of the head's bytes, kept with the slot and reused
  uint64_t headParse = 0;         // the worker's headerParses count of this slot's last parse
  ChunkedDecoder chunked{initialTrailerLimit};  // chunked request-body decoder
  int64_t bodyRemaining = 0;      // body bytes still expected: a count, 0 for none, -1 while chunked
  uint64_t lastActivity = 0;      // monotonic ms of the last event; base of the idle time-outs
  uint64_t headStartedMs = 0;     // monotonic ms at which the current head's first bytes were seen; 0 before
  int64_t headScanned = 0;        // bytes of the buffered head already searched for its end
  int32_t idlePrev = -1;          // idle-list link towards the longest idle, or -1
  int32_t idleNext = -1;          // idle-list link towards the most recently idle, or -1
  bool idleListed = false;        // the slot is on the worker's idle list
  uint32_t requestCount = 0;      // requests begun on this connection
  uint64_t requestStartUs = 0;    // monotonic us at which the current request was dispatched
  at_tls* tls = nullptr;          // the TLS session, owned; null for clear text
  H2Connection* h2 = nullptr;     // HTTP/2 state of a top-level HTTP/2 connection, owned
  int32_t parentSlot = -1;        // a stream slot's connection slot; -1 for a top-level connection
  uint32_t streamID = 0;          // HTTP/2 stream identifier
  int64_t sendWindow = 0;         // HTTP/2 stream send window
  int64_t recvWindow = 0;         // HTTP/2 stream receive window
  int64_t pendingRecvUpdate = 0;  // HTTP/2 receive credit not yet announced in WINDOW_UPDATE
  int64_t bodyReceived = 0;       // body bytes received so far on a stream
  bool h2Scheme = false;          // scheme flag of an HTTP/2 stream
  H3Connection* h3 = nullptr;     // HTTP/3 state of a QUIC connection slot, owned
  QUICConnection* quicRef = nullptr;  // the QUIC connection of an HTTP/3 connection slot
  uint64_t qstreamID = 0;         // QUIC stream identifier of an HTTP/3 request stream
  uint64_t h3FrameType = 0;       // type of the HTTP/3 frame being parsed on the stream
  int64_t h3FrameRemaining = 0;   // bytes of that frame still to come
  ByteBuffer h3Protocol;          // the :protocol pseudo-header of an extended CONNECT
  WTSession* wt = nullptr;        // WebTransport session, owned
  PyObject* remoteAddrObj = nullptr;   // the peer's address text (new reference)
  PyObject* remotePortObj = nullptr;   // the peer's port (new reference)
  PyObject* clientTuple = nullptr;     // (host, port) for the application, built on demand
  PyObject* task = nullptr;            // the running ASGI application task
  PyObject* pendingReceive = nullptr;  // future of an ASGI receive() waiting for input
  PyObject* sendCallable = nullptr;    // ASGI send callable of the current request
  PyObject* receiveCallable = nullptr; // ASGI receive callable of the current request
  PyObject* drainWaiter = nullptr;     // future of an ASGI send() waiting for output to drain
  int64_t responseRemaining = -1;  // body bytes the declared length still allows, -1 when unbounded
  WebSocketState* ws = nullptr;    // WebSocket session state, owned; created on upgrade
  WSGIJob* poolJob = nullptr;      // the WSGI pool job running this request (one reference held)
  WSGIProducer* wsgiProducer = nullptr;  // the WSGI response body the loop goes on writing, owned
  int32_t nextFree = -1;           // free-list link: the next free slot, or -1

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool isLive() const { return state != ConnState::free; }
  bool isStream() const { return parentSlot >= 0; }
  // The address the head's slices are relative to.
  const uint8_t* headBase() const {
    if (headInStore) return headStore.pointerAt(0);
    return read.allocated() ? read.pointerAt(headOrigin) : nullptr;
  }
};

}  // namespace at
