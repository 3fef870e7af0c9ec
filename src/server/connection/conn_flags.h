#pragma once
// Facts about a connection slot, one bit each. The perRequest subset is
// cleared whenever a new request begins on the connection.
#include <cstdint>

namespace at {

struct ConnFlags {
  uint32_t rawValue = 0;  // the set bits

  static const ConnFlags keepAlive;         // may serve another request after this one
  static const ConnFlags peerClosed;        // the peer closed its sending side
  static const ConnFlags owesContinue;      // an interim 100 Continue is still owed
  static const ConnFlags chunkedResponse;   // the response body goes out chunked
  static const ConnFlags responseStarted;   // the response head has been written
  static const ConnFlags responseComplete;  // the application finished the body
  static const ConnFlags suppressBody;      // body bytes are not sent (HEAD, bodiless status)
  static const ConnFlags disconnected;      // the client left while the application runs
  static const ConnFlags disconnectSent;    // the application was told about it
  static const ConnFlags bodyDelivered;     // the whole request body reached the application
  static const ConnFlags trustEvaluated;    // forwarded-header trust of the peer is decided
  static const ConnFlags trustedPeer;       // and the peer is trusted
  static const ConnFlags websocketMode;     // the slot runs WebSocket
  static const ConnFlags endStreamSent;     // end of stream sent on an HTTP/2 or HTTP/3 stream
  static const ConnFlags tlsHandshake;      // the TLS handshake is still running
  static const ConnFlags alpnH2;            // TLS ALPN selected h2
  static const ConnFlags http3Stream;       // the slot is an HTTP/3 request stream
  static const ConnFlags webtransportMode;  // the slot carries a WebTransport session
  static const ConnFlags outputWaiter;      // an application producer waits for the output to drain to the low-water mark
  static const ConnFlags perRequest;        // the flags that live for one request only

  constexpr bool isEmpty() const { return rawValue == 0; }
  // Every bit of `f` is set.
  constexpr bool contains(ConnFlags f) const { return (rawValue & f.rawValue) == f.rawValue; }
  // At least one bit of `f` is set.
  constexpr bool intersects(ConnFlags f) const { return (rawValue & f.rawValue) != 0; }
  constexpr void insert(ConnFlags f) { rawValue |= f.rawValue; }
  constexpr void remove(ConnFlags f) { rawValue &= ~f.rawValue; }
  constexpr void set(ConnFlags f, bool on) { on ? insert(f) : remove(f); }
  constexpr ConnFlags operator|(ConnFlags f) const { return {rawValue | f.rawValue}; }
  constexpr bool operator==(const ConnFlags&) const = default;
};

inline constexpr ConnFlags ConnFlags::keepAlive{0x1};
inline constexpr ConnFlags ConnFlags::peerClosed{0x2};
inline constexpr ConnFlags ConnFlags::owesContinue{0x4};
inline constexpr ConnFlags ConnFlags::chunkedResponse{0x8};
inline constexpr ConnFlags ConnFlags::responseStarted{0x10};
inline constexpr ConnFlags ConnFlags::responseComplete{0x20};
inline constexpr ConnFlags ConnFlags::suppressBody{0x40};
inline constexpr ConnFlags ConnFlags::disconnected{0x80};
inline constexpr ConnFlags ConnFlags::disconnectSent{0x100};
inline constexpr ConnFlags ConnFlags::bodyDelivered{0x200};
inline constexpr ConnFlags ConnFlags::trustEvaluated{0x400};
inline constexpr ConnFlags ConnFlags::trustedPeer{0x800};
inline constexpr ConnFlags ConnFlags::websocketMode{0x1000};
inline constexpr ConnFlags ConnFlags::endStreamSent{0x2000};
inline constexpr ConnFlags ConnFlags::tlsHandshake{0x4000};
inline constexpr ConnFlags ConnFlags::alpnH2{0x8000};
inline constexpr ConnFlags ConnFlags::http3Stream{0x10000};
inline constexpr ConnFlags ConnFlags::webtransportMode{0x20000};
inline constexpr ConnFlags ConnFlags::outputWaiter{0x40000};
inline constexpr ConnFlags ConnFlags::perRequest{0x423FC};

}  // namespace at
