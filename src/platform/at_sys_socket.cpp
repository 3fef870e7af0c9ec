// Listening, accepting and per-socket options.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/at_sys.h"

namespace {

// Writes the numeric host and the port of addr; "unix" and 0 for Unix-domain peers.
void describe(const sockaddr_storage& addr, socklen_t len, char* host, size_t host_len, int* port) {
  char text[NI_MAXHOST];
  text[0] = 0;
  int p = 0;
  if (addr.ss_family == AF_UNIX) {
    // The copy includes the terminator, five bytes in all.
    memcpy(text, "unix", 5);
  } else {
    // A failed lookup leaves an empty host, but the port is still read from the address.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
      text[0] = 0;
    // Families other than IPv4 and IPv6 report port 0.
    if (addr.ss_family == AF_INET)
      p = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6)
      p = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  // The host is cut to host_len - 1 bytes and always terminated. A nine-character host with
  // host_len 4 keeps its first three characters.
  if (host && host_len > 0) {
    size_t n = strlen(text);
    if (n >= host_len) n = host_len - 1;
    memcpy(host, text, n);
    host[n] = 0;
  }
  if (port) *port = p;
}

// Reads the flag word with get and writes it back with set only when flag is missing, so an
// already-set flag costs a single call. The result is 0, or -1 with errno from fcntl.
int setFlag(int fd, int get, int set, int flag) {
  int flags = fcntl(fd, get);
  if (flags < 0) return -1;
  if (flags & flag) return 0;
  return fcntl(fd, set, flags | flag) < 0 ? -1 : 0;
}

}  // namespace

// Tries the resolved addresses in order and keeps the first socket that takes every option, binds
// and listens. A null or empty host with AI_PASSIVE means the wildcard addresses. On failure errno
// holds the error of the last attempt, or EINVAL if resolution itself failed.
int at_listen_tcp(const char* host, int port, int backlog, int reuseport, int v6only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // Sixteen bytes hold any int in decimal, with its sign and terminator.
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  addrinfo* list = nullptr;
  if (getaddrinfo(host && *host ? host : nullptr, service, &hints, &list) != 0 || !list) {
    errno = EINVAL;
    return -1;
  }
  int lastErr = EINVAL;
  int result = -1;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int on = 1;
    // IPV6_V6ONLY is set on IPv6 sockets whichever way it is asked, so the system default never
    // decides whether IPv4 clients reach them.
    int v6 = v6only ? 1 : 0;
    // The && chain stops at the first failing call, and the errno of that call becomes lastErr.
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              (!reuseport || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0) &&
              (ai->ai_family != AF_INET6 ||
               setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6, sizeof v6) == 0) &&
              bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, backlog) == 0;
    if (ok) {
      result = fd;
      break;
    }
    lastErr = errno;
    close(fd);
  }
  freeaddrinfo(list);
  if (result < 0) errno = lastErr;
  return result;
}

// Whether a server accepts connections on the Unix socket at `addr` now.
static bool unixSocketInUse(const sockaddr_un& addr, socklen_t len) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // A probe socket that cannot be created makes the path count as free.
  if (probe < 0) return false;
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), len);
  // A full backlog (EAGAIN) still means somebody listens there.
  bool inUse = rc == 0 || errno == EAGAIN;
  close(probe);
  return inUse;
}

int at_listen_unix(const char* path, int backlog, int unlink_existing) {
  sockaddr_un addr{};
  size_t len = strlen(path);
  // A length equal to the size of sun_path leaves no room for the terminator, hence the >= test.
  if (len >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, len + 1);
  const socklen_t addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + len + 1);
  if (unlink_existing) {
    // Only a leftover socket is removed: any other file is somebody's data,
    // and a socket a live server accepts on is that server's.
    struct stat st;
    // A missing path skips removal. lstat does not follow a symlink, so a link to a socket counts
    // as another file and is refused.
    if (lstat(path, &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || unixSocketInUse(addr, addrLen)) {
        errno = EADDRINUSE;
        return -1;
      }
      // ENOENT means someone removed the socket in the meantime, which is the outcome wanted
      // anyway.
      if (unlink(path) != 0 && errno != ENOENT) return -1;
    }
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
      listen(fd, backlog) != 0) {
    // errno is saved across close so the caller sees the bind or listen error.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int at_accept(int lfd, char* peer, size_t peer_len, int* peer_port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // The accepted socket is made nonblocking and close-on-exec in the same call that creates it.
  int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  describe(addr, len, peer, peer_len, peer_port);
  return fd;
}

int at_local_addr(int fd, char* host, size_t host_len, int* port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  describe(addr, len, host, host_len, port);
  return 0;
}

int at_set_nonblock(int fd) { return setFlag(fd, F_GETFL, F_SETFL, O_NONBLOCK); }
int at_set_cloexec(int fd) { return setFlag(fd, F_GETFD, F_SETFD, FD_CLOEXEC); }

int at_set_nodelay(int fd, int on) {
  int v = on ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

int at_shutdown_write(int fd) { return shutdown(fd, SHUT_WR); }
// Shuts down both directions while the descriptor stays open; closing it is left to at_close.
int at_stop_listening(int fd) { return shutdown(fd, SHUT_RDWR); }
int at_close(int fd) { return close(fd); }
