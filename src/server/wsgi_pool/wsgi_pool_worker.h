#pragma once
// The worker's side of pool jobs: handing a request over, moving a job's
// output into its connection, and ending or cancelling it.
#include <cstdint>

#include "python/py_ref.h"

namespace at {

class Worker;
class WSGIPool;

// Hands the request on `slot` to the pool (environ and start_response are
// taken over); the connection waits in dispatching without reading.
void submitPoolJob(Worker& worker, WSGIPool& pool, int32_t slot, PyRef environ, PyRef startResponse);
// Moves what the job on `slot` produced into the connection while the
// connection can take it, and ends the exchange once the job is finished.
void pumpPoolJob(Worker& worker, int32_t slot);
// The wake-up pipe is readable: every job with news is pumped, and jobs
// whose connection is gone are cancelled.
void takePoolOutput(Worker& worker, WSGIPool& pool);
// The connection on `slot` is closing: its job is cancelled and let go.
void cancelPoolJob(Worker& worker, int32_t slot);

}  // namespace at
