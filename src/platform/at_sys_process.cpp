// Processes and process-wide limits.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/at_sys.h"

pid_t at_fork() { return fork(); }
pid_t at_getpid() { return getpid(); }

int at_die_with_parent(int sig, pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, sig) != 0) return -1;
  // A parent that ended before the request was made sends nothing: the
  // process has been handed to another one already.
  if (getppid() != parent) {
    errno = ESRCH;
    return -1;
  }
  return 0;
}
int at_kill(pid_t pid, int sig) { return kill(pid, sig); }
pid_t at_waitpid(pid_t pid, int* status, int nohang) { return waitpid(pid, status, nohang ? WNOHANG : 0); }

int at_cpu_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : int(n);
}

int64_t at_raise_nofile_limit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);  // a refusal leaves the old limit, read back below
  }
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  // An unlimited soft limit must not read as the failure value.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > rlim_t(INT64_MAX)) return INT64_MAX;
  return int64_t(lim.rlim_cur);
}

void at_exit_now(int code) { _exit(code); }
