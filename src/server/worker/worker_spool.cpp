// Request bodies above spoolThreshold are written to an unnamed temporary
// file as they arrive, so what a connection holds in memory stays bounded
// (its read block and one staging run) whatever the body's size. The
// application reads the body back from that file.
#include <cerrno>

#include "core/log.h"
#include "server/worker/worker.h"

namespace at {

bool Worker::spoolBody(int32_t slot) {
  Connection& c = table[slot];
  if (c.bodySpoolFD < 0) {
    c.bodySpoolFD = at_open_anonymous_file(spoolDir.c_str());
    if (c.bodySpoolFD < 0) {
      int e = at_errno();
      Log::error([&](LogLine& l) {
        l.str("cannot spool a request body to ");
        l.str(spoolDir.c_str());
        l.str(": ");
        l.str(at_strerror(e));
      });
      failRequest(slot, 500);
      return false;
    }
    c.bodySpooled = 0;
  }
  int64_t n = c.body.readableBytes();
  if (n == 0) return true;
  if (at_pwrite_all(c.bodySpoolFD, c.body.readPointer(), size_t(n), c.bodySpooled) != 0) {
    int e = at_errno();
    Log::error([&](LogLine& l) {
      l.str("cannot spool a request body: ");
      l.str(at_strerror(e));
    });
    failRequest(slot, 500);
    return false;
  }
  c.bodySpooled += n;
  c.body.clear();
  return true;
}

bool Worker::stageBody(int32_t slot, bool complete) {
  Connection& c = table[slot];
  int64_t buffered = c.body.readableBytes();
  bool toDisk = c.bodySpoolFD >= 0 || c.head.contentLength > spoolThreshold ||
                (c.head.isChunked() && buffered > spoolThreshold);
  if (!toDisk) return true;
  if (buffered < spoolStageSize && !complete) return true;
  return spoolBody(slot);
}

int32_t Worker::takeSpooledBody(int32_t slot) {
  Connection& c = table[slot];
  int32_t fd = c.bodySpoolFD;
  c.bodySpoolFD = -1;
  if (at_rewind(fd) != 0) {
    at_close(fd);
    return -1;
  }
  return fd;
}

void Worker::releaseSpool(Connection& c) {
  if (c.bodySpoolFD >= 0) at_close(c.bodySpoolFD);
  c.bodySpoolFD = -1;
  c.bodySpooled = 0;
}

}  // namespace at
