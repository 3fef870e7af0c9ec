/*
 * Table-driven checks of the standalone helpers in at_sys.h: IP text parsing, Base64, SHA-1,
 * random bytes, pipe flags, path queries and environment lookup. Each test calls a helper directly
 * and compares its output with fixed expectations. The tests share no state. The file test lives
 * in a TempDir, and the environment variable is set and removed inside its own test.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/at_sys.h"
#include "test_support.h"

namespace {

// One parser case. When result is -1, family and bytes are never compared.
struct IpCase {
  const char* text;
  int result;          // 0 or -1
  int family;          // 4 or 6 when accepted
  uint8_t bytes[16];   // expected address bytes when accepted
};

TEST(ParseIp, Table) {
  const IpCase cases[] = {
      {"127.0.0.1", 0, 4, {127, 0, 0, 1}},
      {"255.255.255.255", 0, 4, {255, 255, 255, 255}},
      {"0.0.0.0", 0, 4, {}},
      {"::1", 0, 6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::ff00:42:8329", 0, 6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0x42, 0x83, 0x29}},
      {"::ffff:10.1.2.3", 0, 6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
      {"fe80::1%eth0", 0, 6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::1%", 0, 6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      // 45 bytes before the zone is the longest accepted text.
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255%lo", 0, 6,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255}},
      {"00000:0000:0000:0000:0000:ffff:255.255.255.255%lo", -1, 0, {}},
      {"10.0.0.0/8", -1, 0, {}},
      {"2001:db8::/32", -1, 0, {}},
      {"1.2.3.4%eth0", -1, 0, {}},
      {"256.1.1.1", -1, 0, {}},
      {"1.2.3", -1, 0, {}},
      {" 1.2.3.4", -1, 0, {}},
      {"localhost", -1, 0, {}},
      {"", -1, 0, {}},
      {"%eth0", -1, 0, {}},
      {":::", -1, 0, {}},
  };
  for (const IpCase& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    // Pre-filling with 0xAA makes an IPv4 result fail unless the parser also zeroes bytes 4 to 15.
    // The expected tail of each IPv4 case is zero-initialised.
    memset(out, 0xAA, sizeof out);
    int family = 0;
    ASSERT_EQ(at_parse_ip(c.text, out, &family), c.result);
    // A rejected text may leave out and family in any state, so neither is checked.
    if (c.result != 0) continue;
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(memcmp(out, c.bytes, 16), 0);
  }
}

TEST(Base64, Table) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd", 3), "//79"},
      {std::string("\0", 1), "AA=="},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    char out[16];
    size_t n = at_base64(c.in.data(), c.in.size(), out);
    EXPECT_EQ(std::string(out, n), c.out);
    // Output is always padded to a multiple of four. For "foob", 4 bytes give (4+2)/3*4 = 8
    // characters, two of them '='. The longest input here is 6 bytes, which gives 8 characters and
    // fits out[16].
    EXPECT_EQ(n, (c.in.size() + 2) / 3 * 4);
  }
}

// Lowercase hex, high nibble first, two characters per byte.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

TEST(Sha1, KnownDigests) {
  uint8_t out[20];
  at_sha1("abc", 3, out);
  EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  at_sha1("", 0, out);
  EXPECT_EQ(hex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The WebSocket handshake example: key + GUID, then Base64.
  const char* key = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  at_sha1(key, strlen(key), out);
  // A 20-byte digest encodes to (20+2)/3*4 = 28 characters, within the 32-byte buffer.
  char b64[32];
  size_t n = at_base64(out, 20, b64);
  EXPECT_EQ(std::string(b64, n), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(RandomBytes, FillsTheBuffer) {
  uint8_t a[32], b[32];
  memset(a, 0, sizeof a);
  memset(b, 0, sizeof b);
  ASSERT_EQ(at_random_bytes(a, sizeof a), 0);
  ASSERT_EQ(at_random_bytes(b, sizeof b), 0);
  // Two 32-byte draws matching, or a draw staying all zero, would mean the buffer was not filled.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  uint8_t zero[32] = {};
  EXPECT_NE(memcmp(a, zero, sizeof a), 0);
  EXPECT_EQ(at_random_bytes(a, 0), 0);
  // The buffer is static so its 1 MiB is not placed on the test thread's stack.
  static uint8_t big[1 << 20];
  EXPECT_EQ(at_random_bytes(big, sizeof big), 0);
}

TEST(Files, PipeAndPathQueries) {
  int p[2];
  ASSERT_EQ(at_pipe(p), 0);
  // Both ends must come back non-blocking and close-on-exec.
  for (int fd : p) {
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
  }

  at_test::TempDir dir;
  std::string file = dir.file("module.py");
  std::ofstream(file) << "x = 1\n";
  EXPECT_EQ(at_path_exists(file.c_str()), 1);
  EXPECT_EQ(at_is_dir(file.c_str()), 0);
  EXPECT_EQ(at_is_dir(dir.path().c_str()), 1);

  // utimensat takes the access time first and the modification time second. at_mtime_ns must give
  // seconds * 1e9 + nanoseconds with no loss of the nanosecond part.
  timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(at_mtime_ns(file.c_str()), 1700000000123456789LL);

  // Once the file is gone, every query reports absence: 0 from the predicates, -1 from
  // at_mtime_ns, and -1 with ENOENT from a second unlink.
  EXPECT_EQ(at_unlink(file.c_str()), 0);
  EXPECT_EQ(at_path_exists(file.c_str()), 0);
  EXPECT_EQ(at_is_dir(file.c_str()), 0);
  EXPECT_EQ(at_mtime_ns(file.c_str()), -1);
  EXPECT_EQ(at_unlink(file.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Environment, Getenv) {
  ASSERT_EQ(setenv("AT_PLATFORM_TEST_VAR", "value", 1), 0);
  ASSERT_NE(at_getenv("AT_PLATFORM_TEST_VAR"), nullptr);
  EXPECT_STREQ(at_getenv("AT_PLATFORM_TEST_VAR"), "value");
  // After unsetenv, at_getenv must give null rather than an empty string.
  unsetenv("AT_PLATFORM_TEST_VAR");
  EXPECT_EQ(at_getenv("AT_PLATFORM_TEST_VAR"), nullptr);
}

}  // namespace
