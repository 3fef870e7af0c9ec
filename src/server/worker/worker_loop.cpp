// The synchronous loop of a worker that serves WSGI applications.
#include "core/log.h"
#include "server/worker/worker.h"

namespace at {

void runSynchronousLoop(Worker& worker) {
  while (worker.running) {
    void* saved = worker.interpreter.release ? worker.interpreter.release() : nullptr;
    // Responses owed a turn keep the loop from sleeping.
    int count = worker.poller.wait(worker.hasContinuations() ? 0 : Worker::loopPollMs);
    if (worker.interpreter.reacquire) worker.interpreter.reacquire(saved);
    if (count < 0) {
      Log::error("waiting for events failed");
      break;
    }
    if (count > 0) worker.processEvents(count);
    worker.runContinuations();
    worker.sweepTimeouts();
    worker.dates.refresh();
    if (worker.draining && worker.quiescent()) worker.running = false;
  }
}

}  // namespace at
