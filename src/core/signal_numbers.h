#pragma once
// Reading a signal pipe: every byte in it is the number of a signal that
// arrived.
#include <signal.h>

#include <cstdint>

#include "platform/at_sys.h"

namespace at {

// The signals that ask for an orderly shutdown.
inline bool isShutdownSignal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT; }

// Reads the non-blocking pipe `fd` empty, calling `each(number)` per signal.
template <class Each>
void readSignalNumbers(int fd, Each&& each) {
  for (;;) {
    uint8_t numbers[8];
    ssize_t n = at_read(fd, numbers, sizeof numbers);
    if (n < 0 && at_err_is_intr(at_errno())) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; i++) each(int(numbers[i]));
  }
}

}  // namespace at
