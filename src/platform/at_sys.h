#pragma once
// The thin operating-system layer. Every function does little beyond its
// system call, never logs, and reports failure like the C library: -1 (or
// null) with errno set.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// ---- errors
int at_errno();
void at_set_errno(int e);
const char* at_strerror(int e);
int at_err_is_again(int e);
int at_err_is_intr(int e);

// ---- readiness polling
// Plain constants rather than enumerators so they combine with | without conversions.
inline constexpr uint32_t AT_POLL_READ = 1;
inline constexpr uint32_t AT_POLL_WRITE = 2;
inline constexpr uint32_t AT_POLL_ERROR = 4;
inline constexpr uint32_t AT_POLL_HANGUP = 8;
// Extra registration flag: leave EPOLLRDHUP out (a half-closed peer must not
// keep a level-triggered loop spinning once it has been seen).
inline constexpr uint32_t AT_POLL_NO_RDHUP = 0x100;
// Extra registration flag for a listener that several processes poll: one
// ready connection wakes one waiting poller, not all of them
// (EPOLLEXCLUSIVE). The registration stays exclusive through at_poll_mod.
inline constexpr uint32_t AT_POLL_EXCLUSIVE = 0x200;

struct at_event {
  uint64_t token;  // the value registered with the descriptor
  uint32_t mask;   // AT_POLL_* bits that are ready
  uint32_t _pad;   // always 0
};

int at_poll_create();
int at_poll_add(int pfd, int fd, uint32_t mask, uint64_t token);
int at_poll_mod(int pfd, int fd, uint32_t mask, uint64_t token);
int at_poll_del(int pfd, int fd, uint32_t last_mask);
int at_poll_wait(int pfd, at_event* out, int max_events, int timeout_ms);
int at_poll_single(int fd, int for_write, int timeout_ms);

// ---- sockets
int at_listen_tcp(const char* host, int port, int backlog, int reuseport, int v6only);
int at_listen_unix(const char* path, int backlog, int unlink_existing);
int at_accept(int lfd, char* peer, size_t peer_len, int* peer_port);
int at_local_addr(int fd, char* host, size_t host_len, int* port);
int at_set_nonblock(int fd);
int at_set_cloexec(int fd);
int at_set_nodelay(int fd, int on);
int at_shutdown_write(int fd);
// Ends listening on `fd` in every process that holds it: new connections are
// refused and, over TCP, the ones still queued are reset.
int at_stop_listening(int fd);
int at_close(int fd);

// ---- data transfer (one call, no retry)
ssize_t at_read(int fd, void* buf, size_t n);
ssize_t at_write(int fd, const void* buf, size_t n);
// Writes to a socket without ever raising SIGPIPE (a peer that is gone gives
// EPIPE), whatever the process's SIGPIPE disposition is.
ssize_t at_send(int fd, const void* buf, size_t n);
// Reads without consuming: the bytes stay queued for the next read.
ssize_t at_peek(int fd, void* buf, size_t n);
ssize_t at_writev(int fd, const struct iovec* iov, int iovcnt);
ssize_t at_sendfile(int out_fd, int in_fd, int64_t* offset, size_t count);

// ---- files
// A new read-write file in `dir` that has no name (unlinked at once, or never
// linked), so it disappears with its last descriptor. Close-on-exec.
int at_open_anonymous_file(const char* dir);
// Writes all n bytes at `offset`, retrying short writes and EINTR; -1 on error.
int at_pwrite_all(int fd, const void* buf, size_t n, int64_t offset);
int at_rewind(int fd);

// ---- time
uint64_t at_monotonic_ms();
uint64_t at_monotonic_us();
int64_t at_unix_seconds();
// Formats the 29-byte IMF-fixdate of Unix time t into buf29; returns 29.
int at_http_date(uint8_t* buf29, int64_t t);

// ---- signals and processes
int at_signal_pipe_init();
void at_signal_pipe_reset();
void at_ignore_sigpipe();
pid_t at_fork();
pid_t at_getpid();
// Has the kernel send `sig` to this process when its parent ends. -1 with
// ESRCH when that already happened: the parent is no longer `parent`.
int at_die_with_parent(int sig, pid_t parent);
int at_kill(pid_t pid, int sig);
pid_t at_waitpid(pid_t pid, int* status, int nohang);
int at_cpu_count();
int64_t at_raise_nofile_limit();
void at_exit_after(unsigned seconds, int code);
void at_cancel_exit_timer();
// Ends the process at once with `code`: no destructors, no exit handlers.
[[noreturn]] void at_exit_now(int code);

// ---- threads and locks
struct at_thread;
struct at_mutex;
struct at_cond;
int at_thread_spawn(void* (*fn)(void*), void* arg);
at_thread* at_thread_start(void* (*fn)(void*), void* arg);
int at_thread_join(at_thread* t);
at_mutex* at_mutex_new();
void at_mutex_free(at_mutex* m);
void at_mutex_lock(at_mutex* m);
void at_mutex_unlock(at_mutex* m);
at_cond* at_cond_new();
void at_cond_free(at_cond* c);
void at_cond_wait(at_cond* c, at_mutex* m);
// Waits at most timeout_ms; returns 0 when signalled, 1 on time-out.
int at_cond_wait_ms(at_cond* c, at_mutex* m, uint64_t timeout_ms);
void at_cond_signal(at_cond* c);
void at_cond_broadcast(at_cond* c);
void* at_worker_current();
void at_worker_set_current(void* worker);

// ---- files and miscellany
int at_pipe(int fds[2]);
int at_unlink(const char* path);
const char* at_getenv(const char* name);
int at_path_exists(const char* path);
int at_is_dir(const char* path);
// 1 when `path` itself is a directory: a symbolic link is not followed.
int at_lstat_is_dir(const char* path);
int64_t at_mtime_ns(const char* path);
// Directory listing. at_dir_open returns null with errno set; at_dir_next
// returns the next entry's name (valid until the next call or the close),
// "." and ".." included, and null after the last one.
struct at_dir;
at_dir* at_dir_open(const char* path);
const char* at_dir_next(at_dir* dir);
void at_dir_close(at_dir* dir);
int at_parse_ip(const char* s, uint8_t out16[16], int* family);
void at_sha1(const void* data, size_t n, uint8_t out20[20]);
size_t at_base64(const void* data, size_t n, char* out);
int at_random_bytes(void* out, size_t n);
