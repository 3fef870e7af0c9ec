#pragma once
// What every application layer asks of a request before it hands it on: the
// forwarded client and scheme a trusted proxy vouches for, and whether the
// request asks to become a WebSocket.
#include "http/forwarded.h"
#include "http/request_head.h"
#include "server/connection/connection.h"

namespace at {

class Worker;

// The forwarded headers' word on the client and scheme, when the peer is a
// trusted proxy (decided once per connection); empty otherwise.
ForwardedInfo forwardedFor(Worker& worker, Connection& c, const uint8_t* base, const HTTPHeaderRef* headers);
// An Upgrade header that lists "websocket".
bool isWebSocketUpgrade(const Connection& c, const uint8_t* base, const HTTPHeaderRef* headers);

}  // namespace at
