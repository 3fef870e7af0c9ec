// HEADERS and CONTINUATION: assembling header blocks, opening streams and
// turning a decoded block into the HTTP/1.1 head every later layer reads.
#include <cstring>

#include "core/bytes.h"
#include "http/request_parser.h"
#include "server/http2/h2_internal.h"

namespace at {
namespace {

enum class HeadOutcome : uint8_t { ok, malformed, compressionFailure };

bool equalsIgnoringCase(const uint8_t* a, int64_t n, const uint8_t* b, int64_t m) {
  if (n != m) return false;
  for (int64_t i = 0; i < n; i++) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool nameIs(const HPACKSpan& f, std::string_view name) {
  return f.nameLength == int64_t(name.size()) && std::memcmp(f.name, name.data(), name.size()) == 0;
}

// The fields of one request block as they are decoded: pseudo-header values
// are kept (they may come in any order but precede the rest), regular fields
// are rendered as HTTP/1.1 lines into `lines`, cookie crumbs are joined.
struct RequestFields {
  // Where each pseudo-header value sits in `pseudo`, -1 when absent.
  struct Value {
    int64_t offset = -1;  // first byte in pseudo
    int64_t length = 0;   // bytes
    bool present() const { return offset >= 0; }
  };

  ByteBuffer& lines;    // "name: value\r\n" per regular field
  ByteBuffer& cookies;  // cookie values joined with "; "
  ByteBuffer& pseudo;   // pseudo-header values, back to back
  Value method, scheme, authority, path;
  bool regularSeen = false;  // a regular field was seen: no more pseudo-headers
  bool failed = false;       // a field broke the rules; the rest are ignored

  Value keep(const HPACKSpan& f) {
    Value v{pseudo.readableBytes(), f.valueLength};
    pseudo.write(f.value, f.valueLength);
    return v;
  }

  void take(const HPACKSpan& f) {
    if (failed) return;
    if (f.nameLength == 0 || f.name[0] != ':') {
      regularSeen = true;
      if (!HTTP2::validFieldName(f.name, f.nameLength) || !HTTP2::validFieldValue(f.value, f.valueLength)) {
        failed = true;
        return;
      }
      if (HTTP2::isConnectionSpecific(f.name, f.nameLength) &&
          !(nameIs(f, "te") && equalsLowercased(ByteSpan(f.value, f.valueLength), "trailers"))) {
        failed = true;
        return;
      }
      if (nameIs(f, "cookie")) {
        // Browsers send each cookie as a field of its own; the application
        // gets them as the one header HTTP/1.1 would carry.
        if (!cookies.isEmpty()) cookies.write("; ");
        cookies.write(f.value, f.valueLength);
        return;
      }
      // A host that repeats :authority is the same fact twice.
      if (nameIs(f, "host") && authority.present() &&
          equalsIgnoringCase(pseudo.readPointer() + authority.offset, authority.length, f.value, f.valueLength))
        return;
      lines.reserve(f.nameLength + f.valueLength + 4);
      lines.write(f.name, f.nameLength);
      lines.write(": ");
      lines.write(f.value, f.valueLength);
      lines.writeCRLF();
      return;
    }
    Value* slot = nullptr;
    if (nameIs(f, ":method")) slot = &method;
    else if (nameIs(f, ":scheme")) slot = &scheme;
    else if (nameIs(f, ":authority")) slot = &authority;
    else if (nameIs(f, ":path")) slot = &path;
    if (regularSeen || !slot || slot->present() || !HTTP2::validFieldValue(f.value, f.valueLength)) {
      failed = true;
      return;
    }
    *slot = keep(f);
  }

  ByteSpan span(const Value& v) const { return ByteSpan(pseudo.readPointer() + v.offset, v.length); }
};

// Decodes a block only to keep the table in step; false on an HPACK failure.
bool decodeAndDiscard(H2Connection& h2) {
  if (h2.headerBlock.isEmpty()) return true;
  return !h2.decoder.decode(h2.headerBlock.readPointer(), h2.headerBlock.readableBytes(), h2.maxHeaderListSize,
                            [](const HPACKSpan&) {});
}

HeadOutcome buildRequestHead(Worker& worker, int32_t slot, H2Connection& h2) {
  h2.scratch.clear();
  h2.cookies.clear();
  h2.pseudo.clear();
  RequestFields fields{h2.scratch, h2.cookies, h2.pseudo};
  if (!h2.headerBlock.isEmpty()) {
    auto error = h2.decoder.decode(h2.headerBlock.readPointer(), h2.headerBlock.readableBytes(), h2.maxHeaderListSize,
                                   [&](const HPACKSpan& f) { fields.take(f); });
    if (error) return HeadOutcome::compressionFailure;
  }
  if (fields.failed || !fields.method.present() || !fields.scheme.present() || !fields.path.present() ||
      fields.method.length == 0 || fields.path.length == 0)
    return HeadOutcome::malformed;

  Connection& s = worker.table[slot];
  ByteBuffer& head = s.headStore;
  head.clear();
  head.reserve(fields.method.length + fields.path.length + fields.authority.length + h2.scratch.readableBytes() +
               h2.cookies.readableBytes() + 40);
  head.write(fields.span(fields.method));
  head.writeByte(' ');
  head.write(fields.span(fields.path));
  head.write(" HTTP/1.1\r\n");
  if (fields.authority.present() && fields.authority.length > 0) {
    head.write("host: ");
    head.write(fields.span(fields.authority));
    head.writeCRLF();
  }
  head.write(h2.scratch.readPointer(), h2.scratch.readableBytes());
  if (!h2.cookies.isEmpty()) {
    head.write("cookie: ");
    head.write(h2.cookies.readPointer(), h2.cookies.readableBytes());
    head.writeCRLF();
  }
  head.writeCRLF();
  ByteSpan scheme = fields.span(fields.scheme);
  bool https = equalsLowercased(scheme, "https");

  s.headInStore = true;
  s.headOrigin = 0;
  s.headParse = ++worker.headerParses;
  int64_t count = head.readableBytes();
  HTTPParseResult result =
      HTTPParser::parse(head.readPointer(), count, count > worker.config.maxHeadSize ? count : worker.config.maxHeadSize,
                        worker.config.maxHeaders, worker.headers, s.head);
  if (!result.isComplete() || s.head.isChunked()) return HeadOutcome::malformed;
  s.head.httpMajor = 2;
  if (hasNoResponseBody(s.head.method)) s.flags.insert(ConnFlags::suppressBody);
  s.h2Scheme = https;
  return HeadOutcome::ok;
}

}  // namespace

bool h2StripPadding(const H2FrameHeader& h, const uint8_t*& payload, int64_t& length) {
  if (!h.flags.contains(H2Flags::padded)) return true;
  if (length < 1) return false;
  int64_t pad = payload[0];
  if (pad >= length) return false;
  payload += 1;
  length -= 1 + pad;
  return true;
}

void h2HandleHeaders(Worker& worker, int32_t parent, const H2FrameHeader& h, const uint8_t* payload) {
  H2Connection& h2 = h2Of(worker, parent);
  if (h.streamID == 0 || h.streamID % 2 == 0) return h2ConnectionError(worker, parent, H2Error::protocolError);
  int64_t length = h.length;
  if (!h2StripPadding(h, payload, length)) return h2ConnectionError(worker, parent, H2Error::protocolError);
  if (h.flags.contains(H2Flags::priority)) {
    if (length < 5) return h2ConnectionError(worker, parent, H2Error::frameSizeError);
    if ((HTTP2::readUInt32(payload) & 0x7fffffffu) == h.streamID)
      return h2ConnectionError(worker, parent, H2Error::protocolError);
    payload += 5;
    length -= 5;
  }
  bool trailer = false;
  bool ignored = false;
  int32_t stream = h2.streams.find(h.streamID);
  if (stream >= 0) {
    Connection& s = worker.table[stream];
    if (s.bodyRemaining != 0) {
      if (!h.flags.contains(H2Flags::endStream)) return h2ConnectionError(worker, parent, H2Error::protocolError);
      trailer = true;
    } else if (s.flags.contains(ConnFlags::endStreamSent)) {
      // Both sides ended it: the stream is closed as far as the peer knows.
      return h2ConnectionError(worker, parent, H2Error::streamClosed);
    } else {
      // The block still updates the table; the stream itself is done.
      ignored = true;
      uint32_t generation = worker.table[parent].generation;
      h2StreamError(worker, parent, h.streamID, H2Error::streamClosed);
      if (!h2Alive(worker, parent, generation)) return;
    }
  } else if (h.streamID <= h2.lastPeerStream) {
    // Frames after the server's own reset are expected and dropped; on a
    // stream that simply ended they are the peer's error.
    if (!h2.wasReset(h.streamID)) return h2ConnectionError(worker, parent, H2Error::protocolError);
    ignored = true;
  } else {
    h2.lastPeerStream = h.streamID;
  }
  h2.headerIsTrailer = trailer;
  h2.headerIgnored = ignored;
  h2.headerBlock.clear();
  h2.headerBlock.write(payload, length);
  h2.headerStream = h.streamID;
  h2.headerFlags = h.flags;
  h2.expectingContinuation = !h.flags.contains(H2Flags::endHeaders);
  if (!h2.expectingContinuation) h2CompleteHeaderBlock(worker, parent);
}

void h2CompleteHeaderBlock(Worker& worker, int32_t parent) {
  H2Connection& h2 = h2Of(worker, parent);
  uint32_t generation = worker.table[parent].generation;
  uint32_t id = h2.headerStream;
  if (h2.headerIgnored) {
    if (!decodeAndDiscard(h2)) h2ConnectionError(worker, parent, H2Error::compressionError);
    return;
  }
  if (h2.headerIsTrailer) {
    // Trailers end the body; they are not passed on.
    if (!decodeAndDiscard(h2)) return h2ConnectionError(worker, parent, H2Error::compressionError);
    int32_t stream = h2.streams.find(id);
    if (stream < 0) return;
    Connection& s = worker.table[stream];
    s.bodyRemaining = 0;
    if (s.head.flags.contains(HTTPRequestFlag::hasContentLength) && s.head.contentLength != s.bodyReceived)
      return h2StreamError(worker, parent, id, H2Error::protocolError);
    if (s.state == ConnState::closing) {
      h2CloseStream(worker, stream, nullptr);
      return;
    }
    if (s.state == ConnState::readingBody && !worker.app.bodyStreams) {
      s.state = ConnState::dispatching;
      worker.dispatch(stream);
    } else if (worker.app.bodyProgress) {
      worker.app.bodyProgress(worker, stream);
    }
    if (h2Alive(worker, parent, generation)) h2FlushParent(worker, parent);
    return;
  }
  bool refuse = h2.streams.count() >= h2.maxConcurrentStreams || h2.peerGoneAway || h2.sentGoaway;
  int32_t stream = refuse ? -1 : h2OpenStream(worker, parent, id);
  if (stream < 0) {
    if (!decodeAndDiscard(h2)) return h2ConnectionError(worker, parent, H2Error::compressionError);
    h2WriteReset(worker, parent, id, H2Error::refusedStream);
    h2FlushParent(worker, parent);
    return;
  }
  HeadOutcome outcome = buildRequestHead(worker, stream, h2);
  if (outcome == HeadOutcome::compressionFailure) {
    h2.streams.erase(id);
    worker.closeConnection(stream);
    return h2ConnectionError(worker, parent, H2Error::compressionError);
  }
  if (outcome == HeadOutcome::malformed) return h2StreamError(worker, parent, id, H2Error::protocolError);
  Connection& s = worker.table[stream];
  bool hasLength = s.head.flags.contains(HTTPRequestFlag::hasContentLength);
  if (h2.headerFlags.contains(H2Flags::endStream)) {
    s.bodyRemaining = 0;
    if (hasLength && s.head.contentLength > 0) return h2StreamError(worker, parent, id, H2Error::protocolError);
  } else {
    s.bodyRemaining = -1;
  }
  worker.stampRequestStart(s);
  if (hasLength && s.head.contentLength > worker.config.maxBodySize) {
    h2FailRequest(worker, stream, 413);
    return;
  }
  // WSGI gets a request once its whole body is in; ASGI reads it as it comes.
  if (s.bodyRemaining != 0 && !worker.app.bodyStreams) return;
  s.state = ConnState::dispatching;
  worker.dispatch(stream);
  if (h2Alive(worker, parent, generation)) h2FlushParent(worker, parent);
}

}  // namespace at
