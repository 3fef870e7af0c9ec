/*
 * Exercises the at_ socket layer on real loopback and Unix-domain sockets. It covers TCP listeners
 * on IPv4, IPv6 and the dual-stack wildcard, their error paths, and stopping a listener. It also
 * covers Unix socket paths and what happens to files already at the path, descriptor flags,
 * vectored and sendfile transfers, SIGPIPE suppression, anonymous files and the errno helpers.
 * Each test opens and closes its own descriptors, with blocking clients and temporary folders from
 * the at_test helpers. IPv6 rows skip instead of failing when errno from the listen or connect
 * shows the machine has no IPv6.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/at_sys.h"
#include "test_support.h"

namespace {

// True only when both flags are set; O_NONBLOCK is a status flag (F_GETFL) and FD_CLOEXEC a
// descriptor flag (F_GETFD), so two separate fcntl calls are needed.
bool isNonblockCloexec(int fd) {
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// The errno values taken to mean the host lacks IPv6 rather than that the code under test failed;
// consulted only for rows marked needsIpv6.
bool ipv6Unavailable(int err) { return err == EADDRNOTAVAIL || err == EAFNOSUPPORT; }

// One row of the parameterized TCP test: bind address, client target, the V6ONLY choice and the
// address texts each end must report.
struct TcpCase {
  const char* host;         // where the listener binds
  const char* connectTo;    // where the client connects
  int v6only;               // IPV6_V6ONLY for IPv6 sockets
  const char* localText;    // what at_local_addr reports
  const char* peerText;     // what at_accept reports
  bool needsIpv6;           // skipped when the machine has no IPv6
};

class TcpListen : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpListen, AcceptsAndDescribesBothEnds) {
  const TcpCase& c = GetParam();
  // Port 0 lets the kernel choose a free port; the 1 before v6only turns on SO_REUSEPORT, which
  // the getsockopt check below confirms.
  int lfd = at_listen_tcp(c.host, 0, 16, 1, c.v6only);
  // The skip comes before the ASSERT so a host without IPv6 is reported as skipped, not failed.
  if (lfd < 0 && c.needsIpv6 && ipv6Unavailable(errno)) GTEST_SKIP() << "no IPv6 on this machine";
  ASSERT_GE(lfd, 0) << at_strerror(errno);
  EXPECT_TRUE(isNonblockCloexec(lfd));
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(getsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &reuse, &len), 0);
  EXPECT_EQ(reuse, 1);

  char host[64];
  int port = -1;
  // Reads back the kernel-chosen port; the host text must equal localText, so the wildcard
  // listener reports "::" itself.
  ASSERT_EQ(at_local_addr(lfd, host, sizeof host, &port), 0);
  EXPECT_STREQ(host, c.localText);
  ASSERT_GT(port, 0);

  // Nothing pending: a non-blocking listener says so instead of waiting.
  EXPECT_EQ(at_accept(lfd, host, sizeof host, &port), -1);
  // errno is judged through at_err_is_again rather than compared with a single constant.
  EXPECT_TRUE(at_err_is_again(errno));

  // connectTcp blocks until the connection is established, so afterwards it waits in the
  // listener's queue; lfd is closed before skipping because GTEST_SKIP returns from the test.
  int client = at_test::connectTcp(c.connectTo, port);
  if (client < 0 && c.needsIpv6 && ipv6Unavailable(errno)) {
    close(lfd);
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  ASSERT_GE(client, 0) << at_strerror(errno);
  // Waits up to 5000 ms for the listener to become readable; 1 means the one descriptor is ready.
  ASSERT_EQ(at_poll_single(lfd, 0, 5000), 1);
  char peer[64];
  int peerPort = -1;
  int fd = at_accept(lfd, peer, sizeof peer, &peerPort);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(isNonblockCloexec(fd));
  EXPECT_STREQ(peer, c.peerText);
  int clientPort = 0;
  // A null host buffer with size 0 asks for the port only; the accepted peer port must equal the
  // client's own ephemeral port.
  ASSERT_EQ(at_local_addr(client, nullptr, 0, &clientPort), 0);
  EXPECT_EQ(peerPort, clientPort);

  // The option is confirmed through getsockopt, where any nonzero value means on, rather than
  // through the setter's return value alone.
  ASSERT_EQ(at_set_nodelay(fd, 1), 0);
  int nodelay = 0;
  len = sizeof nodelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  // Data both ways, then the write side shut: the client reads EOF.
  ASSERT_EQ(write(client, "ping", 4), 4);
  // fd is non-blocking, so the test waits for the four bytes before reading; an immediate read
  // could fail with would-block.
  ASSERT_EQ(at_poll_single(fd, 0, 5000), 1);
  char buf[8];
  // The buffer holds 8 but only 4 bytes were sent, so exactly 4 come back.
  EXPECT_EQ(at_read(fd, buf, sizeof buf), 4);
  EXPECT_EQ(at_write(fd, "pong", 4), 4);
  // Half-close: the client's second read returns 0 only because the server shut its write side,
  // while fd itself stays open until at_close.
  EXPECT_EQ(at_shutdown_write(fd), 0);
  EXPECT_EQ(read(client, buf, sizeof buf), 4);
  EXPECT_EQ(read(client, buf, sizeof buf), 0);

  EXPECT_EQ(at_close(fd), 0);
  close(client);
  close(lfd);
}

// Three rows: plain IPv4, IPv6 loopback with V6ONLY set, and the IPv6 wildcard with V6ONLY clear
// reached from IPv4; the generator names them case0, case1 and case2.
INSTANTIATE_TEST_SUITE_P(
    Hosts, TcpListen,
    ::testing::Values(TcpCase{"127.0.0.1", "127.0.0.1", 0, "127.0.0.1", "127.0.0.1", false},
                      TcpCase{"::1", "::1", 1, "::1", "::1", true},
                      // The IPv6 wildcard without v6only takes IPv4 clients as mapped addresses.
                      TcpCase{"::", "127.0.0.1", 0, "::", "::ffff:127.0.0.1", true}),
    [](const ::testing::TestParamInfo<TcpCase>& info) { return "case" + std::to_string(info.index); });

TEST(TcpListenErrors, UnresolvableHostIsEinval) {
  errno = 0;
  // errno is zeroed first so a stale value cannot pass the check; a name that is neither numeric
  // nor resolvable must give EINVAL.
  EXPECT_EQ(at_listen_tcp("not a host name", 0, 16, 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(TcpListenErrors, PortInUseReportsBindError) {
  int a = at_listen_tcp("127.0.0.1", 0, 16, 0, 0);
  ASSERT_GE(a, 0);
  int port = 0;
  ASSERT_EQ(at_local_addr(a, nullptr, 0, &port), 0);
  // Neither listener asks for SO_REUSEPORT, so binding the port a second time fails with
  // EADDRINUSE.
  EXPECT_EQ(at_listen_tcp("127.0.0.1", port, 16, 0, 0), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  close(a);
}

TEST(TcpListenErrors, ReusePortSharesTheAddress) {
  int a = at_listen_tcp("127.0.0.1", 0, 16, 1, 0);
  ASSERT_GE(a, 0);
  int port = 0;
  ASSERT_EQ(at_local_addr(a, nullptr, 0, &port), 0);
  // Both listeners set the reuse flag, so the second bind to the same port succeeds; b is closed
  // only if opened because EXPECT_GE does not stop the test.
  int b = at_listen_tcp("127.0.0.1", port, 16, 1, 0);
  EXPECT_GE(b, 0);
  close(a);
  if (b >= 0) close(b);
}

// Stopping works on the socket, not on one descriptor: another holder of it
// (a worker process) listens no more either.
TEST(StopListening, RefusesNewConnectionsAndResetsQueuedOnes) {
  int lfd = at_listen_tcp("127.0.0.1", 0, 16, 0, 0);
  ASSERT_GE(lfd, 0);
  int port = 0;
  ASSERT_EQ(at_local_addr(lfd, nullptr, 0, &port), 0);
  // dup gives a second descriptor for the same socket, like one held by a worker process; stopping
  // through lfd must silence it too.
  int other = dup(lfd);
  // A connection whose handshake is done but which nobody has accepted yet.
  int queued = at_test::connectTcp("127.0.0.1", port);
  ASSERT_GE(queued, 0);

  ASSERT_EQ(at_stop_listening(lfd), 0);
  EXPECT_EQ(at_test::connectTcp("127.0.0.1", port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  char buf[4];
  // The queued connection is reset rather than left waiting, so the blocking read fails at once
  // with ECONNRESET.
  EXPECT_EQ(read(queued, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // Accepting through the duplicate also fails, since the socket itself no longer listens.
  EXPECT_EQ(at_accept(other, nullptr, 0, nullptr), -1);
  close(queued);
  close(other);
  close(lfd);
}

// A path of exactly `size` bytes inside dir.
std::string pathOfLength(const std::string& dir, size_t size) {
  std::string p = dir + "/";
  // Requires dir plus the slash to be shorter than size, or size - p.size() wraps around; for a
  // 20-byte dir, p is 21 bytes and 86 's' characters are appended to reach 107.
  p.append(size - p.size(), 's');
  return p;
}

// Reads a file byte for byte, used to prove a refused listen left the file's content alone.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UnixListen, PathLengthLimit) {
  at_test::TempDir dir;
  // Keeps the path short enough that pathOfLength has room to pad it.
  ASSERT_LT(dir.path().size(), 100u);
  // 107 bytes plus the terminating NUL exactly fill Linux's 108-byte sun_path, the longest path
  // that fits.
  std::string ok = pathOfLength(dir.path(), 107);
  int fd = at_listen_unix(ok.c_str(), 16, 1);
  ASSERT_GE(fd, 0) << at_strerror(errno);
  EXPECT_TRUE(isNonblockCloexec(fd));

  int client = at_test::connectUnix(ok);
  ASSERT_GE(client, 0);
  ASSERT_EQ(at_poll_single(fd, 0, 5000), 1);
  // Prefilled so the check proves at_accept overwrote the buffer with "unix".
  char peer[16] = "garbage";
  int port = -1;
  int s = at_accept(fd, peer, sizeof peer, &port);
  ASSERT_GE(s, 0);
  EXPECT_STREQ(peer, "unix");
  // A Unix-domain peer has no port, reported as 0.
  EXPECT_EQ(port, 0);
  char local[16];
  ASSERT_EQ(at_local_addr(fd, local, sizeof local, &port), 0);
  EXPECT_STREQ(local, "unix");
  close(s);
  close(client);
  close(fd);

  // One byte more leaves no room for the NUL: refused with ENAMETOOLONG, and no file is created at
  // the path.
  std::string tooLong = pathOfLength(dir.path(), 108);
  EXPECT_EQ(at_listen_unix(tooLong.c_str(), 16, 1), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(at_path_exists(tooLong.c_str()));
}

TEST(UnixListen, StaleSocketIsReplacedOnlyWhenAsked) {
  at_test::TempDir dir;
  std::string path = dir.file("app.sock");
  // The last argument 0 means an existing file at the path is not removed before binding.
  int first = at_listen_unix(path.c_str(), 16, 0);
  ASSERT_GE(first, 0);
  close(first);  // leaves the socket file behind
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  // Without the unlink flag even a stale socket file blocks the bind with EADDRINUSE.
  EXPECT_EQ(at_listen_unix(path.c_str(), 16, 0), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  // With the flag set, the leftover socket file is replaced and the new listener accepts clients.
  int second = at_listen_unix(path.c_str(), 16, 1);
  ASSERT_GE(second, 0) << at_strerror(errno);
  int client = at_test::connectUnix(path);
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);
  close(second);
}

TEST(UnixListen, SocketOfALiveServerIsNotTakenOver) {
  at_test::TempDir dir;
  std::string path = dir.file("live.sock");
  int live = at_listen_unix(path.c_str(), 16, 1);
  ASSERT_GE(live, 0);
  errno = 0;
  // Even with the unlink flag set, a socket whose server still listens is kept; the call fails
  // with EADDRINUSE and leaves the path alone.
  EXPECT_EQ(at_listen_unix(path.c_str(), 16, 1), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // The first server is still reachable through its path.
  int client = at_test::connectUnix(path);
  EXPECT_GE(client, 0);
  if (client >= 0) close(client);
  close(live);
}

TEST(UnixListen, NonSocketFilesAreRefusedAndUntouched) {
  at_test::TempDir dir;
  std::string source = dir.file("app.py");
  std::ofstream(source) << "print('precious')\n";
  std::string link = dir.file("link.sock");
  // A symlink pointing at the regular file, so deleting either the link or its target would show
  // in the checks below.
  ASSERT_EQ(symlink(source.c_str(), link.c_str()), 0);
  std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  // The regular file, the symlink and the directory are each tried with and without the unlink
  // flag; all six calls must fail with EADDRINUSE.
  for (const std::string& path : {source, link, folder}) {
    SCOPED_TRACE(path);
    for (int unlinkExisting : {1, 0}) {
      errno = 0;
      EXPECT_EQ(at_listen_unix(path.c_str(), 16, unlinkExisting), -1);
      EXPECT_EQ(errno, EADDRINUSE);
    }
  }
  EXPECT_EQ(slurp(source), "print('precious')\n");
  struct stat st;
  // lstat, not stat, so the check looks at the link itself rather than the file it points to.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(at_is_dir(folder.c_str()));
}

TEST(SocketFlags, SetNonblockAndCloexecKeepOtherFlags) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // O_APPEND is set first so the test can show the setters add their flag without clearing the
  // others.
  ASSERT_EQ(fcntl(sv[0], F_SETFL, O_APPEND), 0);
  EXPECT_EQ(at_set_nonblock(sv[0]), 0);
  EXPECT_EQ(at_set_cloexec(sv[0]), 0);
  EXPECT_TRUE(isNonblockCloexec(sv[0]));
  EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_APPEND);
  EXPECT_EQ(at_set_nonblock(sv[0]), 0);  // already set: still fine
  // An invalid descriptor yields -1 with errno EBADF.
  EXPECT_EQ(at_set_nonblock(-1), -1);
  EXPECT_EQ(errno, EBADF);
  close(sv[0]);
  close(sv[1]);
}

TEST(DataTransfer, WritevAndSendfile) {
  int p[2];
  ASSERT_EQ(at_pipe(p), 0);
  iovec iov[2] = {{const_cast<char*>("head "), 5}, {const_cast<char*>("body"), 4}};
  ASSERT_EQ(at_writev(p[1], iov, 2), 9);
  char buf[32];
  ASSERT_EQ(at_read(p[0], buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), "head body");
  // The pipe is now empty, and the read fails with would-block instead of hanging, which shows
  // at_pipe made the read end non-blocking.
  EXPECT_EQ(at_read(p[0], buf, sizeof buf), -1);
  EXPECT_TRUE(at_err_is_again(at_errno()));

  at_test::TempDir dir;
  std::string file = dir.file("data");
  std::ofstream(file) << "0123456789";
  int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  int64_t offset = 3;
  // Sends 4 bytes starting at file offset 3 ("3456") and moves offset forward by the count sent: 3
  // + 4 = 7.
  ASSERT_EQ(at_sendfile(p[1], in, &offset, 4), 4);
  EXPECT_EQ(offset, 7);
  ASSERT_EQ(at_read(p[0], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  close(in);
  close(p[0]);
  close(p[1]);
}

TEST(DataTransfer, SendToAGonePeerIsEpipeNotSignal) {
  // Default disposition: a plain write() to the closed socket would kill us.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  // The previous disposition is saved in old and put back at the end of the test.
  sigaction(SIGPIPE, &dfl, &old);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  char byte = 'x';
  ASSERT_EQ(at_send(sv[0], &byte, 1), 1);
  ASSERT_EQ(at_peek(sv[1], &byte, 1), 1);  // peeked, still queued
  ASSERT_EQ(at_read(sv[1], &byte, 1), 1);
  // The byte was consumed, so a peek on the empty socket reports would-block even though the pair
  // was created blocking.
  EXPECT_EQ(at_peek(sv[1], &byte, 1), -1);
  EXPECT_TRUE(at_err_is_again(at_errno()));
  close(sv[1]);
  // With the peer closed, the send returns EPIPE and the process survives under SIG_DFL, so
  // at_send keeps SIGPIPE from being delivered.
  EXPECT_EQ(at_send(sv[0], "y", 1), -1);
  EXPECT_EQ(at_errno(), EPIPE);
  close(sv[0]);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Files, AnonymousFileHasNoNameAndKeepsWhatIsWritten) {
  at_test::TempDir dir;
  // The file is created inside the given directory; a link count of 0 shows it has no name there.
  int fd = at_open_anonymous_file(dir.path().c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_EQ(at_pwrite_all(fd, "hello ", 6, 0), 0);
  // Positional writes: the second starts at offset 6, right after "hello ", giving 11 bytes in
  // total.
  ASSERT_EQ(at_pwrite_all(fd, "world", 5, 6), 0);
  ASSERT_EQ(at_rewind(fd), 0);
  char buf[16];
  ASSERT_EQ(read(fd, buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "hello world");
  close(fd);
  // A directory that does not exist makes creation fail with -1.
  EXPECT_EQ(at_open_anonymous_file((dir.path() + "/missing").c_str()), -1);
}

TEST(Errors, Helpers) {
  at_set_errno(EAGAIN);
  EXPECT_EQ(at_errno(), EAGAIN);
  EXPECT_TRUE(at_err_is_again(EAGAIN));
  EXPECT_FALSE(at_err_is_again(EINTR));
  EXPECT_TRUE(at_err_is_intr(EINTR));
  EXPECT_FALSE(at_err_is_intr(EAGAIN));
  EXPECT_STREQ(at_strerror(ENOENT), "No such file or directory");
}

}  // namespace
