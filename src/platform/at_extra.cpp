// Files, environment, address parsing, hashing, Base64 and randomness.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/at_sys.h"

// Both ends are created non-blocking and close-on-exec in one call, so a program started by exec
// never inherits them.
int at_pipe(int fds[2]) { return pipe2(fds, O_NONBLOCK | O_CLOEXEC); }
int at_unlink(const char* path) { return unlink(path); }
const char* at_getenv(const char* name) { return getenv(name); }

int at_path_exists(const char* path) {
  struct stat st;
  // Follows symbolic links, so a dangling link or a path stat may not search gives 0.
  return stat(path, &st) == 0 ? 1 : 0;
}

int at_is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int at_lstat_is_dir(const char* path) {
  struct stat st;
  // lstat does not follow a final symbolic link, so a link to a directory gives 0 here but 1 from
  // at_is_dir.
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int64_t at_mtime_ns(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  // Nanoseconds since the epoch, for example 2 s and 5 ns gives 2000000005; -1 when stat fails.
  return int64_t(st.st_mtim.tv_sec) * 1000000000LL + int64_t(st.st_mtim.tv_nsec);
}

at_dir* at_dir_open(const char* path) { return reinterpret_cast<at_dir*>(opendir(path)); }

const char* at_dir_next(at_dir* dir) {
  struct dirent* entry = readdir(reinterpret_cast<DIR*>(dir));
  // The name lives in the stream's own storage and is read before the next at_dir_next or
  // at_dir_close; "." and ".." are returned too.
  return entry ? entry->d_name : nullptr;
}

void at_dir_close(at_dir* dir) {
  if (dir) closedir(reinterpret_cast<DIR*>(dir));
}

int at_parse_ip(const char* s, uint8_t out16[16], int* family) {
  uint8_t v4[4];
  // IPv4 fills the first four bytes and zeroes the other twelve, the layout TrustedNet compares
  // against.
  if (inet_pton(AF_INET, s, v4) == 1) {
    memcpy(out16, v4, 4);
    memset(out16 + 4, 0, 12);
    if (family) *family = 4;
    return 0;
  }
  // A zone ("%eth0") names an interface, not part of the address.
  char text[46];
  const char* zone = strchr(s, '%');
  size_t len = zone ? size_t(zone - s) : strlen(s);
  // Forty-six bytes hold the longest IPv6 text plus its terminator; longer input is refused with
  // -1, and out16 and family stay unwritten.
  if (len >= sizeof text) return -1;
  memcpy(text, s, len);
  text[len] = 0;
  uint8_t v6[16];
  if (inet_pton(AF_INET6, text, v6) != 1) return -1;
  memcpy(out16, v6, 16);
  if (family) *family = 6;
  return 0;
}

void at_sha1(const void* data, size_t n, uint8_t out20[20]) {
  SHA1(static_cast<const unsigned char*>(data), n, out20);
}

// Writes 4 characters per started group of 3 bytes with no terminator, so out needs 4 * ceil(n /
// 3) bytes; n = 4 gives 8.
size_t at_base64(const void* data, size_t n, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out[o++] = alphabet[v >> 18];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    out[o++] = alphabet[v & 63];
  }
  size_t rest = n - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
    out[o++] = alphabet[v >> 18];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return o;
}

int at_random_bytes(void* out, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // End of file counts as EIO, and errno is saved across close so the caller sees the read's
      // error.
      int e = r == 0 ? EIO : errno;
      close(fd);
      errno = e;
      return -1;
    }
    done += size_t(r);
  }
  close(fd);
  return 0;
}
