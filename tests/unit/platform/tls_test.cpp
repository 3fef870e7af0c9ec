/*
 * Tests the server TLS layer against an OpenSSL client: context-creation errors, ALPN selection
 * and how a session reads and writes. Certificates and keys are made once per process by running
 * the openssl command-line tool in a temporary folder, and each test first asserts that this
 * worked. A Pair joins an at_tls server and an OpenSSL client over a non-blocking socket pair and
 * drives both handshakes in turn on one thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/at_tls.h"
#include "test_support.h"

namespace {

using at_test::TempDir;

// Certificates made once for the whole file with the openssl tool.
class TLSFiles {
 public:
  // ok is true only if all three openssl commands succeed, and the && chain stops at the first
  // failure; they make a self-signed P-256 certificate with its key, an unrelated key and a
  // passphrase-protected key, and then a file that is not PEM is written.
  TLSFiles() {
    auto run = [&](const std::string& args) {
      std::string cmd = "cd '" + dir.path() + "' && openssl " + args + " >/dev/null 2>&1";
      return system(cmd.c_str()) == 0;
    };
    ok = run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out cert.pem "
             "-days 2 -subj /CN=localhost") &&
         run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.pem") &&
         run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -aes256 -pass pass:secret "
             "-out encrypted.pem");
    FILE* f = fopen(dir.file("garbage.pem").c_str(), "w");
    if (f) {
      fputs("not a PEM file\n", f);
      fclose(f);
    }
  }
  std::string path(const char* name) const { return dir.file(name); }
  TempDir dir;
  bool ok = false;
};

// A function-local static, built on first use and shared by every test in the file.
const TLSFiles& files() {
  static TLSFiles f;
  return f;
}

struct ContextResult {
  at_tls_ctx* ctx = nullptr;
  std::string error;
};

// err starts zeroed, so the copied message is empty unless at_tls_ctx_new wrote one.
ContextResult makeContext(const char* cert, const char* key, const char* alpn = "h2,http/1.1",
                          const char* ciphers = "") {
  char err[512] = {};
  ContextResult r;
  r.ctx = at_tls_ctx_new(files().path(cert).c_str(), files().path(key).c_str(), alpn, ciphers, err, sizeof err);
  r.error = err;
  return r;
}

TEST(TLSContext, FailuresNameTheirCause) {
  ASSERT_TRUE(files().ok);
  struct Case {
    const char* cert;
    const char* key;
    const char* ciphers;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      {"garbage.pem", "key.pem", "", "cannot load the certificate"},
      {"missing.pem", "key.pem", "", "cannot load the certificate"},
      {"cert.pem", "garbage.pem", "", "cannot load the private key"},
      // An encrypted key is refused at once; nothing asks for a passphrase.
      {"cert.pem", "encrypted.pem", "", "cannot load the private key"},
      {"cert.pem", "other.pem", "", "the private key does not match the certificate"},
      {"cert.pem", "key.pem", "NOPE", "no usable ciphers in the list given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.key + " " + c.ciphers);
    ContextResult r = makeContext(c.cert, c.key, "h2", c.ciphers);
    EXPECT_EQ(r.ctx, nullptr);
    // rfind at position 0 checks that the error text begins with the expected message.
    EXPECT_EQ(r.error.rfind(c.message, 0), 0u) << r.error;
    at_tls_ctx_free(r.ctx);
  }
  // A valid certificate and key with an explicit ECDSA suite that fits the EC key must succeed.
  ContextResult good = makeContext("cert.pem", "key.pem", "h2", "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_NE(good.ctx, nullptr) << good.error;
  at_tls_ctx_free(good.ctx);
}

// A server session and an OpenSSL client over a socket pair, both
// non-blocking, driven in turn until both handshakes are done.
struct Pair {
  int serverFD = -1, clientFD = -1;
  at_tls* server = nullptr;
  SSL_CTX* clientCtx = nullptr;
  SSL* client = nullptr;

  Pair(at_tls_ctx* ctx, const std::vector<std::string>& offered) {
    int fds[2];
    // On failure every member keeps its null or -1 value, which the destructor handles.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    serverFD = fds[0];
    clientFD = fds[1];
    fcntl(serverFD, F_SETFL, O_NONBLOCK);
    fcntl(clientFD, F_SETFL, O_NONBLOCK);
    server = at_tls_new(ctx, serverFD);
    clientCtx = SSL_CTX_new(TLS_client_method());
    client = SSL_new(clientCtx);
    SSL_set_fd(client, clientFD);
    SSL_set_connect_state(client);
    std::string wire;
    // ALPN wire format: each name preceded by its length in one byte, so {"h2"} becomes the length
    // 2 followed by "h2"; an empty list sets no ALPN at all.
    for (const std::string& p : offered) wire += char(p.size()) + p;
    if (!wire.empty()) SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  }
  ~Pair() {
    at_tls_free(server);
    if (client) SSL_free(client);
    if (clientCtx) SSL_CTX_free(clientCtx);
    if (serverFD >= 0) close(serverFD);
    if (clientFD >= 0) close(clientFD);
  }

  // Both sides finished; false on a failure or after too many rounds.
  bool handshake() {
    bool serverDone = false, clientDone = false;
    // At most 50 rounds, each advancing whichever side is not done; the client may only be waiting
    // to read, and for the server -2 is failure while any other result besides 1 means try again.
    for (int round = 0; round < 50 && !(serverDone && clientDone); round++) {
      if (!clientDone) {
        int r = SSL_do_handshake(client);
        if (r == 1) clientDone = true;
        else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) return false;
      }
      if (!serverDone) {
        char err[256];
        int r = at_tls_handshake(server, err, sizeof err);
        if (r == 1) serverDone = true;
        else if (r == -2) return false;
      }
    }
    return serverDone && clientDone;
  }

  // Empty when nothing was negotiated, since n stays 0.
  std::string selected() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(client, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
};

TEST(TLSSession, ALPNFollowsTheServersOrder) {
  ASSERT_TRUE(files().ok);
  const std::string longName(300, 'x');
  struct Case {
    std::string serverList;
    std::vector<std::string> offered;
    std::string selected;  // "" for no ALPN
  };
  // The second row shows the server's order winning: the client lists http/1.1 first, yet h2 is
  // chosen.
  const Case cases[] = {
      {"h2,http/1.1", {"http/1.1"}, "http/1.1"},
      {"h2,http/1.1", {"http/1.1", "h2"}, "h2"},
      {"h2,http/1.1", {}, ""},
      // Without a common protocol the handshake goes on without ALPN.
      {"http/1.1", {"h2"}, ""},
      // A name too long for ALPN is skipped, not cut to fit.
      {longName + ",h2", {"h2"}, "h2"},
      {longName, {longName.substr(0, 255)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverList.substr(0, 20));
    ContextResult ctx = makeContext("cert.pem", "key.pem", c.serverList.c_str());
    ASSERT_NE(ctx.ctx, nullptr) << ctx.error;
    {
      // Scoped so the Pair is freed before the context it was made from.
      Pair pair(ctx.ctx, c.offered);
      ASSERT_TRUE(pair.handshake());
      EXPECT_EQ(pair.selected(), c.selected);
      EXPECT_EQ(at_tls_is_h2(pair.server), c.selected == "h2");
    }
    at_tls_ctx_free(ctx.ctx);
  }
}

TEST(TLSSession, ReadsAndWritesKeepTheSocketContract) {
  ASSERT_TRUE(files().ok);
  ContextResult ctx = makeContext("cert.pem", "key.pem");
  ASSERT_NE(ctx.ctx, nullptr) << ctx.error;
  {
    Pair pair(ctx.ctx, {"h2"});
    ASSERT_TRUE(pair.handshake());
    char buf[64];
    // Nothing sent yet: EAGAIN, as from a socket.
    EXPECT_EQ(at_tls_read(pair.server, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Two records: one read takes the first, the second waits decrypted
    // inside the session or on the socket, never lost.
    ASSERT_EQ(SSL_write(pair.client, "hello", 5), 5);
    ASSERT_EQ(SSL_write(pair.client, "world", 5), 5);
    std::string got;
    // Up to 10 reads gather both 5-byte records; a single read may return only one record, or fail
    // with would-block while the second is still in transit.
    for (int i = 0; i < 10 && got.size() < 10; i++) {
      ssize_t n = at_tls_read(pair.server, buf, sizeof buf);
      if (n > 0) got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "helloworld");
    // After both records were read, nothing remains buffered in the session.
    EXPECT_EQ(at_tls_pending(pair.server), 0);
    EXPECT_EQ(at_tls_write(pair.server, "pong", 4), 4);
    // The server has already written the record, so the client read gets it; a failed read yields
    // an empty string instead of a negative length.
    int n = SSL_read(pair.client, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "pong");
    // A clean close by the peer reads as the end of input.
    SSL_shutdown(pair.client);
    EXPECT_EQ(at_tls_read(pair.server, buf, sizeof buf), 0);
  }
  at_tls_ctx_free(ctx.ctx);
}

}  // namespace
