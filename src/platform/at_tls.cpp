#include "platform/at_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

struct at_tls_ctx {
  SSL_CTX* ctx = nullptr;        // the OpenSSL server context
  unsigned char* alpn = nullptr; // the server's protocols in ALPN wire form (owned)
  uint32_t alpn_len = 0;         // bytes of alpn
};

struct at_tls {
  SSL* ssl = nullptr;  // the OpenSSL session
  int wants_write = 0; // the last operation must write before it can go on
  int h2 = 0;          // ALPN selected exactly "h2"
};

namespace {

// "message: reason" with OpenSSL's first queued error, or the message alone;
// the rest of the queue is dropped.
void report(char* err, size_t len, const char* message) {
  if (!err || len == 0) {
    ERR_clear_error();
    return;
  }
  unsigned long code = ERR_peek_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    std::snprintf(err, len, "%s: %s", message, reason);
  } else {
    std::snprintf(err, len, "%s", message);
  }
  ERR_clear_error();
}

// A key must never wait for a passphrase typed on a terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// Walks the server's list in its own order and takes the first protocol the
// client offers; without a match the handshake goes on without ALPN.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void* arg) {
  const at_tls_ctx* ctx = static_cast<const at_tls_ctx*>(arg);
  for (uint32_t i = 0; i < ctx->alpn_len;) {
    unsigned int n = ctx->alpn[i];
    const unsigned char* name = ctx->alpn + i + 1;
    for (unsigned int j = 0; j < inlen;) {
      unsigned int m = in[j];
      if (j + 1 + m > inlen) break;
      if (m == n && std::memcmp(in + j + 1, name, n) == 0) {
        *out = in + j + 1;
        *outlen = static_cast<unsigned char>(m);
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + m;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool buildALPN(at_tls_ctx* ctx, const char* list) {
  size_t total = std::strlen(list);
  ctx->alpn = static_cast<unsigned char*>(std::malloc(total + 1));
  if (!ctx->alpn) return false;
  uint32_t at = 0;
  const char* p = list;
  while (*p) {
    const char* end = std::strchr(p, ',');
    size_t n = end ? size_t(end - p) : std::strlen(p);
    // Names that do not fit a length byte are skipped, not truncated.
    if (n >= 1 && n <= 255) {
      ctx->alpn[at++] = static_cast<unsigned char>(n);
      std::memcpy(ctx->alpn + at, p, n);
      at += uint32_t(n);
    }
    if (!end) break;
    p = end + 1;
  }
  ctx->alpn_len = at;
  return true;
}

// The private key of a PEM file, or null; never asks for a passphrase.
EVP_PKEY* loadKey(const char* path) {
  BIO* bio = BIO_new_file(path, "r");
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &noPassphrase, nullptr);
  BIO_free(bio);
  return key;
}

void setErrno(int e) { errno = e; }

// Maps an SSL_read/SSL_write result to the socket contract.
ssize_t finishIO(at_tls* tls, int r) {
  if (r > 0) {
    tls->wants_write = 0;
    return r;
  }
  int e = SSL_get_error(tls->ssl, r);
  switch (e) {
    case SSL_ERROR_ZERO_RETURN:
      tls->wants_write = 0;
      return 0;
    case SSL_ERROR_WANT_READ:
      tls->wants_write = 0;
      setErrno(EAGAIN);
      return -1;
    case SSL_ERROR_WANT_WRITE:
      tls->wants_write = 1;
      setErrno(EAGAIN);
      return -1;
    case SSL_ERROR_SYSCALL: {
      int saved = errno;
      ERR_clear_error();
      if (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR) {
        setErrno(saved);
        return -1;
      }
      setErrno(EPIPE);
      return -1;
    }
    default:
      ERR_clear_error();
      setErrno(EPIPE);
      return -1;
  }
}

}  // namespace

int at_tls_available() { return 1; }

at_tls_ctx* at_tls_ctx_new(const char* cert_path, const char* key_path, const char* alpn, const char* ciphers,
                           char* err, size_t err_len) {
  ERR_clear_error();
  at_tls_ctx* ctx = new (std::nothrow) at_tls_ctx();
  if (!ctx) {
    report(err, err_len, "out of memory");
    return nullptr;
  }
  auto fail = [&](const char* message) {
    report(err, err_len, message);
    at_tls_ctx_free(ctx);
    return nullptr;
  };
  ctx->ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx->ctx) return fail("cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx->ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx->ctx,
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(ctx->ctx, &noPassphrase);
  if (ciphers && *ciphers && SSL_CTX_set_cipher_list(ctx->ctx, ciphers) != 1)
    return fail("no usable ciphers in the list given");
  if (SSL_CTX_use_certificate_chain_file(ctx->ctx, cert_path) != 1) return fail("cannot load the certificate");
  EVP_PKEY* key = loadKey(key_path);
  if (!key) return fail("cannot load the private key");
  // Compared explicitly before the key is installed: OpenSSL would refuse a
  // mismatched key while installing it, under a less telling message.
  X509* cert = SSL_CTX_get0_certificate(ctx->ctx);
  if (!cert || X509_check_private_key(cert, key) != 1) {
    EVP_PKEY_free(key);
    return fail("the private key does not match the certificate");
  }
  int installed = SSL_CTX_use_PrivateKey(ctx->ctx, key);
  EVP_PKEY_free(key);
  if (installed != 1) return fail("cannot load the private key");
  if (alpn && *alpn) {
    if (!buildALPN(ctx, alpn)) return fail("out of memory");
    SSL_CTX_set_alpn_select_cb(ctx->ctx, &selectProtocol, ctx);
  }
  return ctx;
}

void at_tls_ctx_free(at_tls_ctx* ctx) {
  if (!ctx) return;
  if (ctx->ctx) SSL_CTX_free(ctx->ctx);
  std::free(ctx->alpn);
  delete ctx;
}

at_tls* at_tls_new(at_tls_ctx* ctx, int fd) {
  if (!ctx || !ctx->ctx) return nullptr;
  at_tls* tls = new (std::nothrow) at_tls();
  if (!tls) return nullptr;
  tls->ssl = SSL_new(ctx->ctx);
  if (!tls->ssl || SSL_set_fd(tls->ssl, fd) != 1) {
    ERR_clear_error();
    at_tls_free(tls);
    return nullptr;
  }
  SSL_set_accept_state(tls->ssl);
  return tls;
}

void at_tls_free(at_tls* tls) {
  if (!tls) return;
  if (tls->ssl) SSL_free(tls->ssl);
  delete tls;
}

void at_tls_shutdown(at_tls* tls) {
  if (!tls || !tls->ssl) return;
  // Only an established session has anything to close politely.
  if (SSL_is_init_finished(tls->ssl)) SSL_shutdown(tls->ssl);
  ERR_clear_error();
}

int at_tls_handshake(at_tls* tls, char* err, size_t err_len) {
  if (!tls || !tls->ssl) {
    report(err, err_len, "handshake failed");
    return -2;
  }
  ERR_clear_error();
  int r = SSL_do_handshake(tls->ssl);
  if (r == 1) {
    const unsigned char* proto = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(tls->ssl, &proto, &n);
    tls->h2 = n == 2 && proto[0] == 'h' && proto[1] == '2';
    tls->wants_write = 0;
    return 1;
  }
  int e = SSL_get_error(tls->ssl, r);
  if (e == SSL_ERROR_WANT_READ) {
    tls->wants_write = 0;
    return 0;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    tls->wants_write = 1;
    return -1;
  }
  if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    ERR_clear_error();
    return 0;
  }
  report(err, err_len, "handshake failed");
  return -2;
}

ssize_t at_tls_read(at_tls* tls, void* buf, size_t n) {
  if (!tls || !tls->ssl) {
    setErrno(EPIPE);
    return -1;
  }
  if (n == 0) return 0;
  int want = n > size_t(INT_MAX) ? INT_MAX : int(n);
  ERR_clear_error();
  return finishIO(tls, SSL_read(tls->ssl, buf, want));
}

ssize_t at_tls_write(at_tls* tls, const void* buf, size_t n) {
  if (!tls || !tls->ssl) {
    setErrno(EPIPE);
    return -1;
  }
  if (n == 0) return 0;
  int want = n > size_t(INT_MAX) ? INT_MAX : int(n);
  ERR_clear_error();
  return finishIO(tls, SSL_write(tls->ssl, buf, want));
}

int at_tls_pending(at_tls* tls) { return tls && tls->ssl ? SSL_pending(tls->ssl) : 0; }
int at_tls_wants_write(at_tls* tls) { return tls ? tls->wants_write : 0; }
int at_tls_is_h2(at_tls* tls) { return tls ? tls->h2 : 0; }
