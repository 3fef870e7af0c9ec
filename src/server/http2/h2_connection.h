#pragma once
// The server side of one HTTP/2 connection. The connection's own slot keeps
// the socket, the read and write buffers and this record; every request
// stream takes a further, socket-less slot of the same table that points back
// at its parent, so the application layers serve a stream exactly as they
// serve an HTTP/1.1 request.
#include <cstdint>

#include "core/byte_buffer.h"
#include "http/h2_frame.h"
#include "http/hpack_field_memo.h"
#include "http/hpack_decoder.h"
#include "http/hpack_encoder.h"

namespace at {

class Worker;
struct ServerConfig;

// Open streams: identifier to slot. At most the concurrent-stream limit is
// ever held, so a flat array searched from the newest end costs less than a
// hash table and allocates only while it first grows.
class H2StreamMap {
 public:
  struct Entry {
    uint32_t streamID;  // the client's stream identifier
    int32_t slot;       // the stream's slot in the connection table
  };

  H2StreamMap() = default;
  H2StreamMap(const H2StreamMap&) = delete;
  H2StreamMap& operator=(const H2StreamMap&) = delete;
  ~H2StreamMap() { destroy(); }
  void destroy();

  // The slot of an open stream, or -1.
  int32_t find(uint32_t streamID) const;
  void insert(uint32_t streamID, int32_t slot);
  void erase(uint32_t streamID);
  int64_t count() const { return count_; }
  const Entry& at(int64_t i) const { return entries_[i]; }

 private:
  Entry* entries_ = nullptr;  // count_ entries in opening order
  int64_t count_ = 0;         // entries in use
  int64_t capacity_ = 0;      // entries allocated
};

class H2Connection {
 public:
  // Streams the server reset whose later frames are still expected and
  // ignored (trailers after a refusal), remembered at most.
  static constexpr int resetMemory = 64;

  explicit H2Connection(const ServerConfig& config);
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;
  ~H2Connection() { destroy(); }
  void destroy();

  // Remembers a stream the server reset, and asks about one.
  void rememberReset(uint32_t streamID);
  bool wasReset(uint32_t streamID) const;

  HPACKDecoder decoder;                 // request header decoder, table size 4096
  HPACKEncoder encoder;                 // response header encoder (stateless)
  int64_t peerMaxFrameSize = H2FrameHeader::defaultMaxFrameSize;             // largest frame the peer accepts
  int64_t peerInitialWindowSize = H2FrameHeader::defaultInitialWindowSize;   // peer's initial stream send window
  int64_t peerMaxHeaderListSize = INT64_MAX;  // peer's advertised header list limit; stored only
  int64_t initialWindowSize = 0;        // own initial receive window for streams and the connection
  int64_t maxFrameSize = 0;             // own largest accepted frame payload
  int64_t maxConcurrentStreams = 0;     // streams the peer may have open at once
  int64_t maxHeaderListSize = 0;        // largest decoded request header list
  int64_t sendWindow = H2FrameHeader::defaultInitialWindowSize;  // connection-level send window
  int64_t recvWindow = 0;               // connection-level receive window
  int64_t pendingRecvUpdate = 0;        // connection-level bytes received and not yet credited back
  H2StreamMap streams;                  // open streams
  uint32_t lastPeerStream = 0;          // highest client stream identifier opened
  ByteBuffer headerBlock;               // header block being assembled from HEADERS and CONTINUATION
  uint32_t headerStream = 0;            // stream of the block being assembled
  H2Flags headerFlags;                  // flags of that block's HEADERS frame
  bool expectingContinuation = false;   // a HEADERS frame without END_HEADERS was received
  bool headerIsTrailer = false;         // the block being assembled is a trailer block
  bool headerIgnored = false;           // the block belongs to a stream the server reset: decoded, then dropped
  int64_t resetBudget = 0;              // how many more unfinished streams the peer may cancel
  int64_t resetBudgetCap = 0;           // the larger of 100 and twice the stream limit
  bool sentGoaway = false;              // a GOAWAY has been written
  bool peerGoneAway = false;            // a GOAWAY has been received
  bool settingsReceived = false;        // a non-ACK SETTINGS has been processed
  bool streamsBlocked = false;          // a stream stopped framing because the write buffer was full
  bool pumping = false;                 // pumpAllStreams is running
  bool pumpAgain = false;               // and should make another pass once it is done
  bool flushDeferred = false;           // frames are being processed: output leaves when they are done
  ByteBuffer scratch;                   // request heads rebuilt as HTTP/1.1 text; response header blocks
  ByteBuffer cookies;                   // cookie crumbs of the request being built, joined
  ByteBuffer pseudo;                    // pseudo-header values of the request being built
  ByteBuffer lowered;                   // a response header name lowered for encoding
  uint32_t resets_[resetMemory] = {};   // identifiers of streams the server reset, a ring
  int resetNext_ = 0;                   // next ring position to write
};

// ---- entry and input (run on the worker's thread)
// Switches a connection whose read buffer starts with the whole preface to
// HTTP/2: consumes it, writes the server's SETTINGS and first WINDOW_UPDATE,
// and processes what followed.
void beginHTTP2(Worker& worker, int32_t slot);
// Processes every complete frame in the parent's read buffer.
void pumpHTTP2(Worker& worker, int32_t slot);
// Reads what the socket holds and processes it.
void readHTTP2(Worker& worker, int32_t slot);
// Fatal error of the connection: GOAWAY with the code, then close.
void h2ConnectionError(Worker& worker, int32_t slot, H2Error code);
// Returns receive credit for a stream and its connection once it reached
// half the initial window.
void h2FlushWindowUpdates(Worker& worker, int32_t slot);
// The application took `count` body bytes of a stream: their credit may go back.
void h2BodyConsumed(Worker& worker, int32_t slot, int64_t count);

// ---- streams
// Ends a stream; with a code an RST_STREAM goes out first.
void h2CloseStream(Worker& worker, int32_t slot, const H2Error* resetWith);
// A stream slot is being released: unlinks it from its parent (and resets it
// when it never ended). Called by the worker's close path.
void h2StreamClosing(Worker& worker, int32_t slot);
// A parent slot is being released: releases every stream slot first.
void h2ParentClosing(Worker& worker, int32_t slot);
// Draining: GOAWAY with the last stream processed; closes when none are open.
void h2BeginDraining(Worker& worker, int32_t slot);
// Once a second: closes an idle connection or a stalled stream.
void h2Sweep(Worker& worker, int32_t slot, uint64_t now);

// ---- responses
// Frames a stream's pending output within both windows; false once the
// stream slot has been released.
bool flushStream(Worker& worker, int32_t slot);
// Frames every open stream's pending output.
void pumpAllStreams(Worker& worker, int32_t parent);
// Appends a finished header block as HEADERS and CONTINUATION frames.
void writeHeaderBlock(Worker& worker, int32_t slot, ByteSpan block, bool endStream);
// Error answer for a stream whose application failed.
void h2FailRequest(Worker& worker, int32_t slot, int status);
// The end of an exchange on a stream (the worker's finishResponse).
void h2FinishResponse(Worker& worker, int32_t slot);
// The parent's write buffer drained: streams that stopped for it go on.
void h2ParentDrained(Worker& worker, int32_t parent);

// Writes the parent's output now, unless the frame loop will at its end or
// the application layer schedules it for the end of its loop's turn. False
// when the parent was closed.
bool h2FlushParent(Worker& worker, int32_t parent);

// Encodings of response fields recently sent by this worker thread.
HPACKFieldMemo& h2FieldMemo();

// The HTTP/2 connection of a stream slot's parent, or null when it is gone.
H2Connection* h2ParentOf(Worker& worker, int32_t slot);

}  // namespace at
