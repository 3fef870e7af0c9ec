#pragma once
// The worker's readiness poller: one level-triggered epoll set and the array
// its waits fill.
#include <cstdint>
#include <optional>

#include "platform/at_sys.h"

namespace at {

// Readiness bits; when registering only read, write, noRdHup and exclusive mean anything.
struct PollMask {
  static constexpr uint32_t read = AT_POLL_READ;
  static constexpr uint32_t write = AT_POLL_WRITE;
  static constexpr uint32_t error = AT_POLL_ERROR;
  static constexpr uint32_t hangup = AT_POLL_HANGUP;
  // Registration only: do not report a peer's half-close as hangup.
  static constexpr uint32_t noRdHup = AT_POLL_NO_RDHUP;
  // Registration only: a listener shared by several workers wakes one of them.
  static constexpr uint32_t exclusive = AT_POLL_EXCLUSIVE;

  uint32_t bits = 0;  // the set bits

  constexpr PollMask() = default;
  constexpr PollMask(uint32_t b) : bits(b) {}
  constexpr bool wantsRead() const { return (bits & read) != 0; }
  constexpr bool wantsWrite() const { return (bits & write) != 0; }
  constexpr bool isFailed() const { return (bits & (error | hangup)) != 0; }
  constexpr bool operator==(const PollMask&) const = default;
};

// One ready descriptor as reported by wait.
struct PollEvent {
  uint64_t token;  // the value the descriptor was registered with
  PollMask mask;   // what is ready
};

class Poller {
 public:
  // Workers use this many event slots.
  static constexpr int defaultMaxEvents = 256;

  // No poller when the epoll descriptor cannot be created.
  static std::optional<Poller> create(int maxEvents = defaultMaxEvents);

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  Poller(Poller&& o) noexcept { take(o); }
  Poller& operator=(Poller&& o) noexcept {
    if (this != &o) {
      destroy();
      take(o);
    }
    return *this;
  }
  ~Poller() { destroy(); }

  bool add(int fd, PollMask mask, uint64_t token) { return at_poll_add(fd_, fd, mask.bits, token) == 0; }
  bool modify(int fd, PollMask mask, uint64_t token) { return at_poll_mod(fd_, fd, mask.bits, token) == 0; }
  bool remove(int fd, PollMask last) { return at_poll_del(fd_, fd, last.bits) == 0; }
  // Ready count; 0 when a signal interrupted the wait, -1 on error.
  int wait(int timeoutMillis) { return at_poll_wait(fd_, events_, maxEvents_, timeoutMillis); }
  PollEvent event(int i) const { return PollEvent{events_[i].token, PollMask(events_[i].mask)}; }

  int fd() const { return fd_; }
  int maxEvents() const { return maxEvents_; }
  // Frees the event array and closes the epoll descriptor.
  void destroy();

 private:
  Poller(int fd, at_event* events, int maxEvents) : fd_(fd), events_(events), maxEvents_(maxEvents) {}
  void take(Poller& o) {
    fd_ = o.fd_;
    events_ = o.events_;
    maxEvents_ = o.maxEvents_;
    o.fd_ = -1;
    o.events_ = nullptr;
    o.maxEvents_ = 0;
  }

  int fd_ = -1;                  // the epoll descriptor (close-on-exec)
  at_event* events_ = nullptr;   // where wait stores results
  int maxEvents_ = 0;            // size of events_
};

}  // namespace at
