#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/at_sys.h"

namespace {

const int pipeSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1};

// Puts the signals the pipe takes over back to their defaults.
void restoreDefaults() {
  at_signal_pipe_reset();
  for (int sig : pipeSignals) signal(sig, SIG_DFL);
}

// Reads what is waiting on the non-blocking descriptor.
std::string drain(int fd) {
  std::string out;
  char buf[64];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

TEST(SignalPipe, DeliversSignalNumbersAsBytes) {
  int fd = at_signal_pipe_init();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(at_signal_pipe_init(), fd);  // once per process
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  struct sigaction sa{};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &sa), 0);
  EXPECT_TRUE(sa.sa_flags & SA_RESTART);

  drain(fd);
  errno = 1234;
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_EQ(errno, 1234);  // the handler restores errno
  EXPECT_EQ(drain(fd), std::string({char(SIGUSR1), char(SIGHUP)}));
  restoreDefaults();
}

TEST(SignalPipe, ResetDetachesHandlerAndAllowsANewPipe) {
  int first = at_signal_pipe_init();
  ASSERT_GE(first, 0);
  at_signal_pipe_reset();
  EXPECT_EQ(fcntl(first, F_GETFD), -1);  // both ends closed

  // A new pipe probably reuses the old numbers; it must stay silent.
  int reused[2];
  ASSERT_EQ(at_pipe(reused), 0);
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(drain(reused[0]), "");
  close(reused[0]);
  close(reused[1]);

  int second = at_signal_pipe_init();
  ASSERT_GE(second, 0);
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(drain(second), std::string(1, char(SIGUSR1)));
  restoreDefaults();
}

TEST(SignalPipe, ChildExitArrivesAsSigchld) {
  int fd = at_signal_pipe_init();
  ASSERT_GE(fd, 0);
  drain(fd);
  pid_t pid = at_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(at_waitpid(pid, &status, 0), pid);
  ASSERT_EQ(at_poll_single(fd, 0, 5000), 1);
  EXPECT_EQ(drain(fd), std::string(1, char(SIGCHLD)));
  restoreDefaults();
}

TEST(Process, ForkWaitAndKill) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = at_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[1]);
    char c;
    ssize_t n = read(p[0], &c, 1);  // blocks until the parent closes its end
    _exit(n == 0 ? 7 : 8);
  }
  close(p[0]);
  EXPECT_NE(pid, at_getpid());
  int status = 0;
  EXPECT_EQ(at_waitpid(pid, &status, 1), 0);  // still running
  close(p[1]);
  ASSERT_EQ(at_waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  pid = at_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 600; ++i) pause();
    _exit(0);
  }
  ASSERT_EQ(at_kill(pid, SIGTERM), 0);
  ASSERT_EQ(at_waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(at_waitpid(pid, &status, 1), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Runs body in a child whose standard error goes to a pipe; returns what it
// wrote and its wait status.
template <class Body>
std::string runChild(Body body, int* status) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = at_fork();
  if (pid == 0) {
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    body();
    _exit(99);
  }
  close(p[1]);
  std::string out;
  char buf[128];
  for (int i = 0; i < 100; ++i) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(p[0]);
  at_waitpid(pid, status, 0);
  return out;
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

TEST(Process, ExitAfterWritesTheLineAndExits) {
  int status = 0;
  std::string out = runChild(
      [] {
        at_exit_after(1, 42);
        sleepMs(20000);
      },
      &status);
  EXPECT_EQ(out, "[error] shutdown exceeded its deadline; exiting immediately\n");
  EXPECT_EQ(out.size(), 60u);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(Process, CancelledExitTimerDoesNotFire) {
  int status = 0;
  std::string out = runChild(
      [] {
        at_exit_after(1, 42);
        at_cancel_exit_timer();
        sleepMs(1500);
        _exit(5);
      },
      &status);
  EXPECT_EQ(out, "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

volatile sig_atomic_t termSeen = 0;
void noteTerm(int) { termSeen = 1; }

// A grandchild asks for SIGTERM when its parent ends, while that parent still
// runs or once it has ended. It reports 'r' when the request was taken, 'E'
// when it was refused because the parent was gone, and then 'T' when the
// signal came (within 10 s).
std::string parentDeathReport(bool parentEndsFirst) {
  int report[2];
  int asked[2];
  if (pipe(report) != 0 || pipe(asked) != 0) return "pipe failed";
  pid_t parent = at_fork();
  if (parent == 0) {
    pid_t self = getpid();
    if (at_fork() == 0) {
      signal(SIGTERM, noteTerm);
      for (int i = 0; i < 500 && parentEndsFirst && getppid() == self; ++i) sleepMs(10);
      int rc = at_die_with_parent(SIGTERM, self);
      char c = rc == 0 ? 'r' : errno == ESRCH ? 'E' : 'f';
      (void)!write(report[1], &c, 1);
      (void)!write(asked[1], "x", 1);
      for (int i = 0; i < 1000 && rc == 0 && !termSeen; ++i) sleepMs(10);
      if (termSeen) (void)!write(report[1], "T", 1);
      _exit(0);
    }
    char c;
    if (!parentEndsFirst) (void)!read(asked[0], &c, 1);
    _exit(0);
  }
  close(report[1]);
  close(asked[0]);
  close(asked[1]);
  int status = 0;
  at_waitpid(parent, &status, 0);
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    ssize_t n = read(report[0], buf, sizeof buf);  // ends when the grandchild exits
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(report[0]);
  return out;
}

TEST(Process, DieWithParent) {
  EXPECT_EQ(parentDeathReport(false), "rT");  // the parent's end sends the signal
  EXPECT_EQ(parentDeathReport(true), "E");    // a parent already gone is reported
}

TEST(Process, IgnoredSigpipeTurnsIntoEpipe) {
  struct sigaction old{};
  sigaction(SIGPIPE, nullptr, &old);
  at_ignore_sigpipe();
  int p[2];
  ASSERT_EQ(at_pipe(p), 0);
  close(p[0]);
  EXPECT_EQ(at_write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Process, Limits) {
  EXPECT_GE(at_cpu_count(), 1);
  rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  int64_t soft = at_raise_nofile_limit();
  ASSERT_GT(soft, 0);
  rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  if (after.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(uint64_t(soft), uint64_t(after.rlim_cur));
  }

  // Lowered in a child, the soft limit comes back up to the hard one.
  int status = 0;
  runChild(
      [] {
        rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max < 64) _exit(3);
        lim.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &lim);
        int64_t got = at_raise_nofile_limit();
        _exit(got == int64_t(lim.rlim_max) ? 0 : 1);
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "unlimited or tiny hard limit";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
