/*
 * Creates the epoll set with an event array of at least one slot, and releases both; destroy
 * resets every field, so a moved-from or already destroyed poller can run it again without
 * double-closing.
 */
#include "core/poller.h"

#include <cstdlib>

#include "core/alloc.h"

namespace at {

std::optional<Poller> Poller::create(int maxEvents) {
  if (maxEvents < 1) maxEvents = 1;
  int fd = at_poll_create();
  if (fd < 0) return std::nullopt;
  auto* events = static_cast<at_event*>(checkedMalloc(int64_t(maxEvents) * int64_t(sizeof(at_event)), "poller events"));
  return std::optional<Poller>(Poller(fd, events, maxEvents));
}

void Poller::destroy() {
  std::free(events_);
  events_ = nullptr;
  if (fd_ >= 0) at_close(fd_);
  fd_ = -1;
  maxEvents_ = 0;
}

}  // namespace at
