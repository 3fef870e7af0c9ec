/*
 * Turns an application's headers into an HTTP/1.x head. copyHeader sends each header either to
 * absorbManaged, which records the server-managed ones in ApplicationHeadState, or into the
 * buffer. planFraming picks how the body is delimited. finish writes the server's own headers from
 * that state and framing and decides keep-alive.
 */
#include "http/application_head.h"

#include "core/bytes.h"
#include "http/response_writer.h"

namespace at::ApplicationHead {
namespace {
constexpr std::string_view serverLine = "Server: ambertail\r\n";
constexpr std::string_view altSvcPrefix = "Alt-Svc: ";
}  // namespace

std::optional<AppHeaderOutcome> absorbManaged(ApplicationHeadState& state, ResponseHeaderKind kind, ByteSpan value) {
  if (kind == ResponseHeaderKind::contentLength) {
    // The server writes its own Content-Length from the checked value.
    int64_t length = parseDecimal(value);
    // A negative parse result marks an unusable value; a later valid Content-Length replaces an
    // earlier one.
    if (length < 0) return AppHeaderOutcome::badContentLength;
    state.declaredLength = length;
    state.seen |= kind;
    return AppHeaderOutcome::absorbed;
  }
  if (kind == ResponseHeaderKind::transferEncoding) {
    // Framing is the server's: the application's coding is dropped.
    state.seen |= kind;
    return AppHeaderOutcome::absorbed;
  }
  if (kind == ResponseHeaderKind::connection) {
    if (containsTokenLowercased(value, "close")) state.connectionClose = true;
    state.seen |= kind;
    return AppHeaderOutcome::absorbed;
  }
  return std::nullopt;
}

AppHeaderOutcome copyHeader(ByteBuffer& buffer, ApplicationHeadState& state, ByteSpan name, ByteSpan value) {
  ResponseHeaderKind kind = HTTPResponseWriter::classify(name);
  if (auto managed = absorbManaged(state, kind, value)) return *managed;
  if (!HTTPResponseWriter::writeHeader(buffer, name, value)) return AppHeaderOutcome::rejected;
  // Date, Server and Alt-Svc are passed through and then not added again.
  state.seen |= kind;
  return AppHeaderOutcome::written;
}

ResponseFraming planFraming(int status, int64_t declaredLength, bool http11) {
  ResponseFraming f;
  if (HTTPResponseWriter::statusForbidsBody(status)) {
    // A status that forbids a body gets no body bytes at all, whatever length the application
    // declared.
    f.contentLength = HTTPResponseWriter::contentLengthFor(status, declaredLength);
    f.bodyAllowed = false;
    f.bodyLimit = 0;
  } else if (declaredLength >= 0) {
    f.contentLength = declaredLength;
    f.bodyLimit = declaredLength;
  } else if (http11) {
    f.chunked = true;
  } else {
    f.closeDelimited = true;
  }
  return f;
}

bool finish(ByteBuffer& buffer, const ApplicationHeadState& state, const ResponseFraming& framing,
            bool keepAlive, const DateCache& dates, ByteSpan altSvc) {
  if (framing.contentLength >= 0) HTTPResponseWriter::writeContentLength(buffer, framing.contentLength);
  if (framing.chunked) HTTPResponseWriter::writeChunkedEncoding(buffer);
  if (!state.seen.contains(ResponseHeaderKind::date)) HTTPResponseWriter::writeDate(buffer, dates);
  if (!state.seen.contains(ResponseHeaderKind::server)) buffer.write(serverLine);
  if (altSvc.count > 0 && !state.seen.contains(ResponseHeaderKind::altSvc)) {
    // Reserves room for the prefix, the configured value and the CR LF in one step.
    buffer.reserve(int64_t(altSvcPrefix.size()) + altSvc.count + 2);
    buffer.write(altSvcPrefix);
    buffer.write(altSvc);
    buffer.writeCRLF();
  }
  // A close-delimited body cannot keep the connection, since its end is signalled only by closing
  // it.
  bool stayOpen = keepAlive && !state.connectionClose && !framing.closeDelimited;
  HTTPResponseWriter::writeConnection(buffer, stayOpen);
  HTTPResponseWriter::endHead(buffer);
  return stayOpen;
}

}  // namespace at::ApplicationHead
