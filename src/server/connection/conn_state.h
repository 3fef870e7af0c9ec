#pragma once
// Where a connection slot stands in its protocol.
#include <cstdint>

namespace at {

enum class ConnState : uint8_t {
  free = 0,         // unused, on the free list
  readingHead = 1,  // waiting for or parsing a request head; also idle keep-alive
  readingBody = 2,  // receiving a body before the application gets it
  dispatching = 3,  // the request is with the application
  websocket = 4,    // upgraded to WebSocket
  http2 = 5,        // an HTTP/2 connection; its streams live in other slots
  http3 = 6,        // stands for a QUIC connection; has no socket
  writing = 7,      // the response or a canned error is going out; nothing more is read
  closing = 8,      // a finished stream slot waiting to be torn down
};

}  // namespace at
