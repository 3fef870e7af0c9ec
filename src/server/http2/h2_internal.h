#pragma once
// What the HTTP/2 files share among themselves.
#include <cstdint>

#include "server/http2/h2_connection.h"
#include "server/worker/worker.h"

namespace at {

// The parent slot's HTTP/2 state; the slot must be in state http2.
inline H2Connection& h2Of(Worker& worker, int32_t parent) { return *worker.table[parent].h2; }

// The parent slot is still the same HTTP/2 connection.
inline bool h2Alive(Worker& worker, int32_t parent, uint32_t generation) {
  return worker.table.isCurrent(parent, generation) && worker.table[parent].state == ConnState::http2 &&
         worker.table[parent].h2 != nullptr;
}

// Appends RST_STREAM with its debug line and remembers the reset.
void h2WriteReset(Worker& worker, int32_t parent, uint32_t streamID, H2Error code);
// Stream error: an open stream is closed without a reset of its own, then
// RST_STREAM with the code goes out and the parent is flushed.
void h2StreamError(Worker& worker, int32_t parent, uint32_t streamID, H2Error code);
// A new stream slot for `streamID`, or -1 when the table is full.
int32_t h2OpenStream(Worker& worker, int32_t parent, uint32_t streamID);
// Closes the parent when its last stream ended and nothing more will come.
void h2CloseParentIfDone(Worker& worker, int32_t parent);

// Frame handlers of the input path, each given the parent slot, the frame
// header and its payload.
void h2HandleHeaders(Worker& worker, int32_t parent, const H2FrameHeader& h, const uint8_t* payload);
void h2CompleteHeaderBlock(Worker& worker, int32_t parent);
void h2HandleData(Worker& worker, int32_t parent, const H2FrameHeader& h, const uint8_t* payload);

// Strips the padding of a DATA or HEADERS payload; false when the pad length
// is not smaller than the payload.
bool h2StripPadding(const H2FrameHeader& h, const uint8_t*& payload, int64_t& length);

// A WSGI stream whose staged head may be complete: encodes it (see
// h2_wsgi_head.cpp). False when the stream was failed or closed.
bool startMultiplexedWSGI(Worker& worker, int32_t slot);

}  // namespace at
