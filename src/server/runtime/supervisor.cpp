#include "server/runtime/supervisor.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "core/log.h"
#include "core/poller.h"
#include "platform/at_sys.h"
#include "server/config/server_config.h"
#include "server/runtime/listener.h"
#include "server/runtime/reload_watcher.h"

namespace at {
namespace {

// How long one supervisor tick waits for a signal at most.
constexpr uint64_t tickMs = 250;
constexpr uint64_t signalsToken = 1;
constexpr uint64_t readyToken = 2;

// Write end of the ready pipe in a child process, -1 elsewhere.
int childReadyFD = -1;

struct Child {
  pid_t pid = 0;                // process id; 0 when none is running, -1 after a failed fork
  uint64_t startedMs = 0;       // when the running child was forked
  bool ready = false;           // the running child said it is ready to serve
  bool draining = false;        // the running child said it began draining
  bool respawnPending = false;  // a replacement is due at respawnAtMs
  uint64_t respawnAtMs = 0;     // when the pending replacement may be forked
  RespawnBackoff backoff;       // delay growth for children that die young
};

// A child that a restart replaced; it is asked to drain once its replacement is ready.
struct RetiringChild {
  pid_t pid;        // its process id
  int index;        // the worker index it served
  bool signalled;   // SIGTERM was sent
  bool draining;    // it said it began draining
};

class Supervisor {
 public:
  Supervisor(const ServerConfig& config, int workers, WorkerEntry entry)
      : config_(config), workers_(workers), entry_(entry), children_(size_t(workers)), startups_(workers) {}

  ~Supervisor() {
    if (listenFD_ >= 0) at_close(listenFD_);
    if (readyPipe_[0] >= 0) at_close(readyPipe_[0]);
    if (readyPipe_[1] >= 0) at_close(readyPipe_[1]);
  }

  int32_t run() {
    if (!openListener()) return 1;
    signalFD_ = at_signal_pipe_init();
    poller_ = Poller::create(4);
    if (!poller_ || at_pipe(readyPipe_) != 0) {
      Log::error("cannot create the supervisor's wake-up descriptors");
      return 1;
    }
    if (signalFD_ >= 0) poller_->add(signalFD_, PollMask(AT_POLL_READ), signalsToken);
    poller_->add(readyPipe_[0], PollMask(AT_POLL_READ), readyToken);
    Log::info([&](LogLine& l) {
      l.str("ambertail starting with ");
      l.integer(workers_);
      l.str(" workers");
    });
    if (config_.reload) {
      // The first scan comes before the first fork: every edit after it is
      // one the children may have missed, so none goes unnoticed.
      watcher_.emplace(ReloadWatcher::forConfig(config_, at_monotonic_ms()));
      Log::info("watching for source changes (--reload)");
    }
    for (int i = 0; i < workers_; i++) {
      if (!forkChild(i)) {
        Log::error("fork failed");
        stopStartedChildren();
        return 1;
      }
    }
    superviseUntilAllExited();
    Log::info("ambertail stopped");
    if (config_.unixPath) at_unlink(config_.unixPath);
    return exitStatus_;
  }

 private:
  // The start failed part-way: the children already running must not outlive
  // the supervisor, so they are drained like at a shutdown.
  void stopStartedChildren() {
    beginShutdown();
    superviseUntilAllExited();
    if (config_.unixPath) at_unlink(config_.unixPath);
  }

  // Asks every child to drain and gives them the grace period and two
  // seconds before they are killed; nothing is restarted from here on.
  void beginShutdown() {
    signalAll(SIGTERM);
    // Once every worker has taken in what was queued, the listener stops:
    // a new client is refused at once rather than queued for nobody.
    stopListeningPending_ = true;
    deadlineMs_ = at_monotonic_ms() + config_.gracefulShutdownMs + 2000;
    shuttingDown_ = true;
    for (Child& c : children_) c.respawnPending = false;
    stopListeningOnceAllDrain();
  }

  void superviseUntilAllExited() {
    while (alive_ > 0 || (!shuttingDown_ && anyRespawnPending())) {
      waitForEvents();
      uint64_t now = at_monotonic_ms();
      if (shuttingDown_ && deadlineMs_ != 0 && now >= deadlineMs_) {
        Log::warn("workers did not exit within the shutdown grace period; killing");
        signalAll(SIGKILL);
        deadlineMs_ = 0;
      }
      reapChildren(now);
      reloadOnSourceChange(now);
      respawnDue(now);
    }
  }

  // A source change restarts the workers the way SIGHUP does: the old ones
  // serve until their replacements are ready, so a reload drops no request.
  void reloadOnSourceChange(uint64_t now) {
    if (shuttingDown_ || !watcher_ || !watcher_->changed(now)) return;
    Log::info("source change detected; restarting workers");
    restartAll();
  }

  // One listener, inherited by every child: a connection waits in it for
  // whichever worker polls it next, so a busy worker does not hold up a
  // quick request while another is idle, and a retiring worker leaves what
  // is queued to its successors instead of resetting it with its own socket.
  bool openListener() {
    listenFD_ = listenAsConfigured(config_);
    return listenFD_ >= 0;
  }

  bool forkChild(int index) {
    // Until the child has its own signal pipe it shares the supervisor's:
    // a signal sent to it in that gap would land here and be lost for the
    // child. Blocked across the fork, it waits for the child's pipe instead.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    pid_t supervisor = at_getpid();
    pid_t pid = at_fork();
    if (pid == 0) runChild(index, supervisor, saved);  // never returns
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
      children_[size_t(index)].pid = -1;
      return false;
    }
    Child& c = children_[size_t(index)];
    c.pid = pid;
    c.startedMs = at_monotonic_ms();
    c.ready = false;
    c.draining = false;
    c.respawnPending = false;
    alive_++;
    return true;
  }

  [[noreturn]] void runChild(int index, pid_t supervisor, const sigset_t& mask) {
    // A child must not outlive its supervisor: it would go on serving beside
    // whatever is started on the port next. The supervisor's end sends it a
    // SIGTERM, which drains it like a shutdown; a supervisor that ended
    // before the request was made leaves nothing to serve for.
    if (at_die_with_parent(SIGTERM, supervisor) != 0 && at_errno() == ESRCH) _exit(0);
    Log::pid = at_getpid();
    // The child takes its own signal pipe at once, so a SIGTERM or SIGHUP
    // that arrives while its interpreter boots waits in the pipe for the
    // worker loop instead of being lost.
    at_signal_pipe_reset();
    at_signal_pipe_init();
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    poller_->destroy();
    at_close(readyPipe_[0]);
    readyPipe_[0] = -1;
    childReadyFD = readyPipe_[1];
    bool ran = entry_(config_, listenFD_, index);
    _exit(ran ? 0 : 1);
  }

  void waitForEvents() {
    uint64_t waitMs = tickMs;
    if (!shuttingDown_) {
      uint64_t now = at_monotonic_ms();
      if (watcher_ && watcher_->msUntilDue(now) < waitMs) waitMs = watcher_->msUntilDue(now);
      for (const Child& c : children_) {
        if (!c.respawnPending) continue;
        uint64_t left = c.respawnAtMs > now ? c.respawnAtMs - now : 0;
        if (left < waitMs) waitMs = left;
      }
    }
    int n = poller_->wait(int(waitMs));
    for (int i = 0; i < n; i++) {
      PollEvent e = poller_->event(i);
      if (e.token == signalsToken) readSignals();
      if (e.token == readyToken) readReadyChildren();
    }
  }

  void readSignals() {
    uint8_t signals[8];
    ssize_t n = at_read(signalFD_, signals, sizeof signals);
    for (ssize_t i = 0; i < n; i++) handleSignal(signals[i]);
  }

  void readReadyChildren() {
    int32_t pids[16];
    for (;;) {
      ssize_t n = at_read(readyPipe_[0], pids, sizeof pids);
      for (ssize_t i = 0; i + 4 <= n; i += 4) {
        int32_t note = pids[i / 4];
        if (note < 0) {
          childDraining(-note);
        } else {
          childReady(note);
        }
      }
      if (n < ssize_t(sizeof pids)) break;
    }
    stopListeningOnceAllDrain();
  }

  void childDraining(pid_t pid) {
    for (Child& c : children_)
      if (c.pid == pid) c.draining = true;
    for (RetiringChild& r : retiring_)
      if (r.pid == pid) r.draining = true;
  }

  // A shutdown stops the listener once no worker will take what it queues.
  void stopListeningOnceAllDrain() {
    if (!stopListeningPending_) return;
    for (const Child& c : children_)
      if (c.pid > 0 && !c.draining) return;
    for (const RetiringChild& r : retiring_)
      if (!r.draining) return;
    at_stop_listening(listenFD_);
    stopListeningPending_ = false;
  }

  // A replacement is serving: the children it replaces may drain now.
  void childReady(pid_t pid) {
    // Even the note of a child that a restart has replaced meanwhile shows
    // that workers can start.
    startups_.onReady();
    for (int index = 0; index < workers_; index++) {
      if (children_[size_t(index)].pid != pid) continue;
      children_[size_t(index)].ready = true;
      for (RetiringChild& r : retiring_) {
        if (r.index != index || r.signalled) continue;
        at_kill(r.pid, SIGTERM);
        r.signalled = true;
      }
      return;
    }
  }

  void handleSignal(int sig) {
    switch (sig) {
      case SIGINT:
      case SIGQUIT:
      case SIGTERM:
        if (shuttingDown_) return;
        Log::info("shutting down; signalling workers");
        beginShutdown();
        return;
      case SIGHUP:
        if (shuttingDown_) return;
        Log::info("SIGHUP: restarting workers");
        restartAll();
        return;
      default:
        return;  // SIGCHLD and SIGUSR1 only wake the loop
    }
  }

  // Starts a replacement for every worker index; each old child is asked to
  // drain once its replacement is ready, so the port is never left unserved.
  void restartAll() {
    failedRestartLogged_ = false;
    for (int index = 0; index < workers_; index++) {
      Child& c = children_[size_t(index)];
      if (c.pid > 0) retiring_.push_back(RetiringChild{c.pid, index, false, false});
      c.pid = 0;
      c.backoff = RespawnBackoff();
      c.respawnPending = true;
      c.respawnAtMs = 0;
    }
    // Retiring children still count as alive until they are reaped.
    respawnDue(at_monotonic_ms());
  }

  void signalAll(int sig) {
    for (const Child& c : children_)
      if (c.pid > 0) at_kill(c.pid, sig);
    for (RetiringChild& r : retiring_) {
      at_kill(r.pid, sig);
      r.signalled = true;
    }
  }

  void reapChildren(uint64_t now) {
    // A child that said it was ready and then ended wrote its note before it
    // ended: read first, so its end is not taken for a failed start-up.
    readReadyChildren();
    for (;;) {
      int status = 0;
      pid_t pid = at_waitpid(-1, &status, 1);
      if (pid <= 0) break;
      if (reapRetiring(pid, now)) continue;
      for (int index = 0; index < workers_; index++) {
        Child& c = children_[size_t(index)];
        if (c.pid != pid) continue;
        c.pid = 0;
        alive_--;
        if (shuttingDown_) break;
        if (!c.ready && startups_.onFailedStart()) {
          giveUp();
          break;
        }
        if (!c.ready && watcher_ && oldChildServes(index)) {
          // Under --reload the sources are what failed (an edit that does
          // not import): starting them again fails the same way, so the old
          // child serves on and the next change or SIGHUP tries again.
          if (!failedRestartLogged_) {
            Log::warn("a restarted worker failed to start; the old workers serve until the next change");
            failedRestartLogged_ = true;
          }
          break;
        }
        logExitedRestarting(pid);
        c.respawnPending = true;
        c.respawnAtMs = now + c.backoff.onExit(now - c.startedMs);
        break;
      }
    }
    // A child that ended without its note no longer holds the listener open.
    stopListeningOnceAllDrain();
  }

  // No worker has ever started and restarting will not change that.
  void giveUp() {
    Log::error([&](LogLine& l) {
      l.str("workers keep failing to start; stopping after ");
      l.integer(startups_.inARow);
      l.str(" failed start-ups");
    });
    exitStatus_ = 1;
    beginShutdown();
  }

  bool reapRetiring(pid_t pid, uint64_t now) {
    for (size_t i = 0; i < retiring_.size(); i++) {
      if (retiring_[i].pid != pid) continue;
      RetiringChild gone = retiring_[i];
      retiring_.erase(retiring_.begin() + long(i));
      alive_--;
      // The last old child serving on for a replacement that could not
      // start leaves its index empty when it ends: the index starts afresh.
      Child& c = children_[size_t(gone.index)];
      if (!gone.signalled && !shuttingDown_ && c.pid <= 0 && !c.respawnPending && !oldChildServes(gone.index)) {
        logExitedRestarting(pid);
        c.respawnPending = true;
        c.respawnAtMs = now;
      }
      return true;
    }
    return false;
  }

  // An old child of `index` still serves: it was not yet asked to drain.
  bool oldChildServes(int index) const {
    for (const RetiringChild& r : retiring_)
      if (r.index == index && !r.signalled) return true;
    return false;
  }

  void logExitedRestarting(pid_t pid) {
    Log::warn([&](LogLine& l) {
      l.str("worker ");
      l.integer(pid);
      l.str(" exited; restarting");
    });
  }

  void respawnDue(uint64_t now) {
    if (shuttingDown_) return;
    for (int i = 0; i < workers_; i++) {
      Child& c = children_[size_t(i)];
      if (!c.respawnPending || c.respawnAtMs > now) continue;
      if (!forkChild(i)) {
        // Retried on a later tick rather than leaving the index empty.
        Log::error("fork failed");
        c.respawnPending = true;
        c.respawnAtMs = now + tickMs;
      }
    }
  }

  bool anyRespawnPending() const {
    for (const Child& c : children_)
      if (c.respawnPending) return true;
    return false;
  }

  const ServerConfig& config_;
  int workers_;
  WorkerEntry entry_;
  std::vector<Child> children_;        // the current child of each worker index
  std::vector<RetiringChild> retiring_;  // replaced children not yet reaped
  StartupFailures startups_;           // start-ups that failed before any worker was ready
  std::optional<Poller> poller_;       // waits on the signal and ready pipes
  std::optional<ReloadWatcher> watcher_;  // scans the sources under --reload
  bool failedRestartLogged_ = false;   // this restart's failed replacement was reported
  int readyPipe_[2] = {-1, -1};        // children write their pid here once ready
  int listenFD_ = -1;                  // the listener every child inherits
  int signalFD_ = -1;                  // read end of the signal pipe
  int alive_ = 0;                      // children not yet reaped, retiring ones included
  bool shuttingDown_ = false;          // a shutdown signal was received
  uint64_t deadlineMs_ = 0;            // when the remaining children are killed; 0 for none
  int32_t exitStatus_ = 0;             // 1 once the supervisor gave up on starting workers
  bool stopListeningPending_ = false;  // a shutdown waits for every child to drain before stopping the listener
};

}  // namespace

// The notes go down the ready pipe: the child's pid once ready, its
// negation once draining. The pipe stays open until the child ends.
void notifySupervisorReady() {
  if (childReadyFD < 0) return;
  int32_t pid = int32_t(at_getpid());
  (void)at_write(childReadyFD, &pid, sizeof pid);
}

void notifySupervisorDraining() {
  if (childReadyFD < 0) return;
  int32_t note = -int32_t(at_getpid());
  (void)at_write(childReadyFD, &note, sizeof note);
}

int32_t runSupervisor(const ServerConfig& config, int workers, WorkerEntry entry) {
  Supervisor supervisor(config, workers, entry);
  return supervisor.run();
}

}  // namespace at
