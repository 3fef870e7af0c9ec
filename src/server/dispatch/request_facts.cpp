/*
 * Answers two questions about a parsed head. The first is what the forwarding headers claim, which
 * is read only when the peer's address is in the configured trust set. The second is whether the
 * request asks for a WebSocket upgrade. The trust decision is cached in the connection's flags.
 */
#include "server/dispatch/request_facts.h"

#include "core/bytes.h"
#include "http/request_parser.h"
#include "platform/at_py.h"
#include "server/worker/worker.h"

namespace at {
namespace {

// The forwarding headers' trust of the connection's peer, decided once per
// connection.
bool peerIsTrusted(Worker& worker, Connection& c) {
  // trustEvaluated is set before the lookup, so a slot with no address text also counts as
  // decided, and as untrusted.
  if (c.flags.contains(ConnFlags::trustEvaluated)) return c.flags.contains(ConnFlags::trustedPeer);
  c.flags.insert(ConnFlags::trustEvaluated);
  int64_t n = 0;
  const uint8_t* text = c.remoteAddrObj ? at_str_latin1_data(c.remoteAddrObj, &n) : nullptr;
  bool trusted = text && worker.config.trust.trusts(ByteSpan(text, n));
  c.flags.set(ConnFlags::trustedPeer, trusted);
  return trusted;
}

}  // namespace

ForwardedInfo forwardedFor(Worker& worker, Connection& c, const uint8_t* base, const HTTPHeaderRef* headers) {
  // An empty trust set returns before peerIsTrusted, so no trust flags are set.
  if (worker.config.trust.isEmpty() || !peerIsTrusted(worker, c)) return ForwardedInfo{};
  ForwardedHeaders found;
  for (int64_t i = 0; i < c.head.headerCount; i++) found.offer(headers[i].name.span(base), headers[i].value.span(base));
  return Forwarded::read(found, worker.config.trust);
}

bool isWebSocketUpgrade(const Connection& c, const uint8_t* base, const HTTPHeaderRef* headers) {
  // The parser's upgrade flag gates the header search, which avoids scanning headers for ordinary
  // requests.
  if (!c.head.flags.contains(HTTPRequestFlag::upgrade)) return false;
  const HTTPHeaderRef* upgrade = findHeader(headers, c.head.headerCount, base, "upgrade");
  return upgrade && containsTokenLowercased(upgrade->value.span(base), "websocket");
}

}  // namespace at
