#pragma once
// Carries the process's signals to a worker through a thread of its own, so
// a shutdown signal arms the exit watchdog the moment it arrives, even while
// the worker thread is busy inside an application call that never returns.
#include <cstdint>

struct at_thread;

namespace at {

class SignalRelay {
 public:
  SignalRelay() = default;
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;
  ~SignalRelay() { destroy(); }

  // Installs the process's signal pipe and starts relaying it. A SIGINT,
  // SIGTERM or SIGQUIT arms the watchdog for `watchdogSeconds` (exit status 1)
  // once; every signal number is passed on to workerFD(). False after logging.
  bool start(unsigned watchdogSeconds);
  // The read end the worker polls as its signal pipe, or -1.
  int workerFD() const { return workerRead_; }
  // Stops the thread and closes the relay's own pipes.
  void destroy();

 private:
  static void* main(void* self);
  void relay();

  at_thread* thread_ = nullptr;  // the relaying thread, null when not running
  int sourceFD_ = -1;            // the process's signal pipe (not owned)
  int workerRead_ = -1;          // what the worker polls (owned)
  int workerWrite_ = -1;         // where the relay writes signal numbers (owned)
  int stopRead_ = -1;            // wakes the thread to end (owned)
  int stopWrite_ = -1;           // written once by destroy (owned)
  unsigned watchdogSeconds_ = 0; // the watchdog's delay
};

}  // namespace at
