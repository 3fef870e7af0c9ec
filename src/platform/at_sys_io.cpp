// Data transfer and errno helpers: one system call each, no retries.
#include <errno.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/at_sys.h"

int at_errno() { return errno; }
void at_set_errno(int e) { errno = e; }
const char* at_strerror(int e) { return strerror(e); }
int at_err_is_again(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
int at_err_is_intr(int e) { return e == EINTR; }

ssize_t at_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t at_write(int fd, const void* buf, size_t n) { return write(fd, buf, n); }
ssize_t at_writev(int fd, const struct iovec* iov, int iovcnt) { return writev(fd, iov, iovcnt); }

ssize_t at_sendfile(int out_fd, int in_fd, int64_t* offset, size_t count) {
  if (!offset) return sendfile(out_fd, in_fd, nullptr, count);
  off_t off = off_t(*offset);
  ssize_t n = sendfile(out_fd, in_fd, &off, count);
  *offset = int64_t(off);
  return n;
}
