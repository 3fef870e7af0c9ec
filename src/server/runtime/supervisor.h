#pragma once
// The multi-process layout: a supervisor that never runs Python forks one
// child per worker index, restarts children that die, restarts them all on
// SIGHUP or, under --reload, a source change, and drains them on
// SIGINT/SIGTERM/SIGQUIT.
#include <cstdint>

namespace at {

struct ServerConfig;

// Runs one worker in a freshly forked child until it has drained; returns
// whether the worker ran. `listenFD` is the supervisor's listener, which
// every child shares; `index` is the worker index (its metrics slot).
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

// Start-ups that fail before any worker was ever ready. Restarting does not
// cure what makes every start fail (an application that cannot be imported),
// so past the limit the server stops. Once a worker has been ready the
// failures are taken for passing ones and only slow the restarts down.
struct StartupFailures {
  // Failed start-ups in a row, per worker, that stop a server that never served.
  static constexpr int perWorker = 2;
  int limit = perWorker;   // failed start-ups in a row that stop the server
  int inARow = 0;          // start-ups that failed since the last ready one
  bool everReady = false;  // some worker has been ready once

  explicit StartupFailures(int workers) : limit(perWorker * workers) {}
  void onReady() {
    everReady = true;
    inARow = 0;
  }
  // Records a child that ended before it was ready; true when the server should stop.
  bool onFailedStart() { return !everReady && ++inARow >= limit; }
};

// Tells the supervisor, when this process is one of its children, that the
// worker is ready to serve. A restart retires a child only once its
// replacement has said so, so the port never goes unserved.
void notifySupervisorReady();
// Tells the supervisor that this child has begun draining and has taken in
// what was queued on the shared listener: once every child has, a shutdown
// stops the listener, refusing new clients instead of queueing them for
// nobody.
void notifySupervisorDraining();

// Returns the process exit status: 0 after an orderly stop, 1 when the
// listener cannot be opened, the first forks fail or no worker can start.
int32_t runSupervisor(const ServerConfig& config, int workers, WorkerEntry entry);

}  // namespace at
