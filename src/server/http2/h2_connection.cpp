/*
 * Tracks a worker's HTTP/2 connection state. Stream IDs map to connection slots through an
 * unsorted array that grows by doubling and is searched from the newest entry. The constructor
 * derives window, frame and reset limits from the server config. Helpers find a stream's parent
 * connection and flush it, or leave the flush for later when one is already deferred or a hook can
 * schedule it.
 */
#include "server/http2/h2_connection.h"

#include <cstdlib>

#include "core/alloc.h"
#include "server/config/server_config.h"
#include "server/worker/worker.h"

namespace at {
namespace {

constexpr int64_t decoderTableSize = 4096;

}  // namespace

void H2StreamMap::destroy() {
  std::free(entries_);
  entries_ = nullptr;
  count_ = capacity_ = 0;
}

int32_t H2StreamMap::find(uint32_t streamID) const {
  // Frames mostly concern the streams opened last.
  for (int64_t i = count_ - 1; i >= 0; i--) {
    if (entries_[i].streamID == streamID) return entries_[i].slot;
  }
  return -1;
}

void H2StreamMap::insert(uint32_t streamID, int32_t slot) {
  if (count_ == capacity_) {
    // Capacity goes 16, 32, 64 and so on, so appends stay cheap on average.
    int64_t grown = capacity_ == 0 ? 16 : capacity_ * 2;
    entries_ = static_cast<Entry*>(checkedRealloc(entries_, grown * int64_t(sizeof(Entry)), "the stream map"));
    capacity_ = grown;
  }
  entries_[count_++] = Entry{streamID, slot};
}

void H2StreamMap::erase(uint32_t streamID) {
  for (int64_t i = count_ - 1; i >= 0; i--) {
    if (entries_[i].streamID != streamID) continue;
    // Later entries shift down one place, keeping insertion order so that find still reaches the
    // newest streams first.
    for (int64_t j = i + 1; j < count_; j++) entries_[j - 1] = entries_[j];
    count_--;
    return;
  }
}

H2Connection::H2Connection(const ServerConfig& config) {
  decoder.init(decoderTableSize);
  // The window is the larger of bodyHighWaterMark and the protocol default, then capped at
  // maxWindowSize.
  initialWindowSize = config.bodyHighWaterMark > H2FrameHeader::defaultInitialWindowSize
                          ? config.bodyHighWaterMark
                          : H2FrameHeader::defaultInitialWindowSize;
  if (initialWindowSize > H2FrameHeader::maxWindowSize) initialWindowSize = H2FrameHeader::maxWindowSize;
  maxFrameSize = config.h2MaxFrameSize;
  maxConcurrentStreams = config.h2MaxConcurrentStreams;
  maxHeaderListSize = config.maxHeadSize;
  recvWindow = initialWindowSize;
  // Twice the stream limit, with a floor of 100: a limit of 30 streams gives 100, and a limit of
  // 100 gives 200.
  resetBudgetCap = 2 * maxConcurrentStreams > 100 ? 2 * maxConcurrentStreams : 100;
  resetBudget = resetBudgetCap;
}

void H2Connection::destroy() {
  decoder.destroy();
  streams.destroy();
  headerBlock.destroy();
  scratch.destroy();
  cookies.destroy();
  pseudo.destroy();
  lowered.destroy();
}

void H2Connection::rememberReset(uint32_t streamID) {
  // Once resetMemory IDs are stored, each new ID overwrites the oldest one.
  resets_[resetNext_] = streamID;
  resetNext_ = (resetNext_ + 1) % resetMemory;
}

bool H2Connection::wasReset(uint32_t streamID) const {
  for (uint32_t id : resets_) {
    // Zero marks an unused entry, so stream 0 never counts as reset.
    if (id == streamID && id != 0) return true;
  }
  return false;
}

HPACKFieldMemo& h2FieldMemo() {
  // One per worker thread: every connection of the thread shares it.
  static thread_local HPACKFieldMemo memo;
  return memo;
}

bool h2FlushParent(Worker& worker, int32_t parent) {
  Connection& p = worker.table[parent];
  // A deferred flush will write these bytes later.
  if (p.h2 && p.h2->flushDeferred) return true;
  if (worker.app.scheduleFlush) {
    worker.app.scheduleFlush(worker, parent);
    return true;
  }
  return worker.flush(parent);
}

H2Connection* h2ParentOf(Worker& worker, int32_t slot) {
  const Connection& c = worker.table[slot];
  if (c.parentSlot < 0 || !worker.table.contains(c.parentSlot)) return nullptr;
  Connection& parent = worker.table[c.parentSlot];
  if (parent.state != ConnState::http2) return nullptr;
  return parent.h2;
}

}  // namespace at
