#pragma once
// TLS over an accepted TCP socket, through OpenSSL, without ever waiting:
// reads and writes keep the contract of the plain socket calls (a byte
// count, 0 for a clean end, -1 with errno EAGAIN when the session needs
// input or output first, EPIPE for every other failure).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct at_tls_ctx;  // a server context: certificate, key, options and the ALPN list
struct at_tls;      // one session on one socket

// 1 when this build has TLS support.
int at_tls_available();

// A server context, or null with at most err_len bytes of message in err.
// `alpn` is a comma-separated protocol list in the server's order of
// preference (empty for none); `ciphers` the TLS 1.2 cipher list (empty or
// null for OpenSSL's default). An encrypted private key is refused, never
// asked for.
at_tls_ctx* at_tls_ctx_new(const char* cert_path, const char* key_path, const char* alpn, const char* ciphers,
                           char* err, size_t err_len);
void at_tls_ctx_free(at_tls_ctx* ctx);

// A session in server state on an accepted socket; null on failure.
at_tls* at_tls_new(at_tls_ctx* ctx, int fd);
void at_tls_free(at_tls* tls);
// One close_notify attempt; the peer's answer is not waited for.
void at_tls_shutdown(at_tls* tls);

// 1 finished, 0 needs to read, -1 needs to write, -2 failed (message in err).
int at_tls_handshake(at_tls* tls, char* err, size_t err_len);

ssize_t at_tls_read(at_tls* tls, void* buf, size_t n);
ssize_t at_tls_write(at_tls* tls, const void* buf, size_t n);
// Decrypted bytes held inside the session, not yet read.
int at_tls_pending(at_tls* tls);
// The last read or write stopped because the session must write first.
int at_tls_wants_write(at_tls* tls);
// ALPN selected exactly "h2".
int at_tls_is_h2(at_tls* tls);
