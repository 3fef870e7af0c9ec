// Data transfer and errno helpers: one system call each, no retries.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/at_sys.h"

int at_errno() { return errno; }
void at_set_errno(int e) { errno = e; }
const char* at_strerror(int e) { return strerror(e); }
// Both are checked because the two values may differ on some platforms.
int at_err_is_again(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
int at_err_is_intr(int e) { return e == EINTR; }

ssize_t at_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t at_write(int fd, const void* buf, size_t n) { return write(fd, buf, n); }
ssize_t at_send(int fd, const void* buf, size_t n) { return send(fd, buf, n, MSG_NOSIGNAL); }
// MSG_DONTWAIT keeps even a blocking socket from waiting, giving -1 with EAGAIN when nothing is
// queued and 0 after an orderly close.
ssize_t at_peek(int fd, void* buf, size_t n) { return recv(fd, buf, n, MSG_PEEK | MSG_DONTWAIT); }
ssize_t at_writev(int fd, const struct iovec* iov, int iovcnt) { return writev(fd, iov, iovcnt); }

ssize_t at_sendfile(int out_fd, int in_fd, int64_t* offset, size_t count) {
  // With a null offset, in_fd's own file position is used and advanced; otherwise a local copy is
  // used and written back, so in_fd's position stays put.
  if (!offset) return sendfile(out_fd, in_fd, nullptr, count);
  off_t off = off_t(*offset);
  ssize_t n = sendfile(out_fd, in_fd, &off, count);
  *offset = int64_t(off);
  return n;
}

int at_open_anonymous_file(const char* dir) {
  // O_TMPFILE takes the directory itself and creates a file with no name in it.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once.
  char path[4096];
  int n = snprintf(path, sizeof path, "%s/ambertail-XXXXXX", dir);
  // A result at or beyond the buffer size means the path was truncated.
  if (n < 0 || size_t(n) >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  // The unlink result is ignored; the open descriptor stays usable either way.
  unlink(path);
  return fd;
}

int at_pwrite_all(int fd, const void* buf, size_t n, int64_t offset) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A zero-byte write with bytes still left would loop forever, so it is reported as ENOSPC.
    if (w == 0) {
      errno = ENOSPC;
      return -1;
    }
    // For example, with 10 bytes to write and pwrite taking 4, the next round writes 6 bytes at
    // offset + 4.
    p += w;
    n -= size_t(w);
    offset += w;
  }
  return 0;
}

// Returns 0 or -1; pwrite never moves the file position, so this matters only after plain writes
// or reads.
int at_rewind(int fd) { return lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0; }
