#pragma once
// The multi-process layout: a supervisor that never runs Python forks one
// child per worker index, restarts children that die, restarts them all on
// SIGHUP and drains them on SIGINT/SIGTERM/SIGQUIT.
#include <cstdint>

namespace at {

struct ServerConfig;

// Runs one worker in a freshly forked child until it has drained; returns
// whether the worker ran. `listenFD` is the inherited Unix listener or the
// child's own TCP listener; `index` is the worker index (its metrics slot).
using WorkerEntry = bool (*)(const ServerConfig& config, int listenFD, int index);

// Restart back-off for children that die soon after they were started: the
// delay starts here, doubles per quick death and stops growing at the maximum.
struct RespawnBackoff {
  static constexpr uint64_t initialMs = 100;
  static constexpr uint64_t maximumMs = 5000;
  // A child that lived at least this long resets the delay.
  static constexpr uint64_t stableAfterMs = 5000;
  uint64_t delayMs = 0;  // delay before the next respawn of this index

  // Records a child's death after `livedMs`; returns the delay before its replacement.
  uint64_t onExit(uint64_t livedMs) {
    if (livedMs >= stableAfterMs) {
      delayMs = 0;
    } else {
      delayMs = delayMs == 0 ? initialMs : (delayMs * 2 > maximumMs ? maximumMs : delayMs * 2);
    }
    return delayMs;
  }
};

// Tells the supervisor, when this process is one of its children, that the
// worker is ready to serve. A restart retires a child only once its
// replacement has said so, so the port never goes unserved.
void notifySupervisorReady();

// Returns the process exit status: 0 after an orderly stop, 1 when the
// listener cannot be opened or the first forks fail.
int32_t runSupervisor(const ServerConfig& config, int workers, WorkerEntry entry);

}  // namespace at
