#include "zenoh/link/link.h"

#include "zenoh/link/certificate_list.h"
#include "zenoh/link/quic.h"
#include "zenoh/link/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace zenoh::detail {

// The server's side of a tls/ connection reads its socket in bulk:
// OpenSSL asks for each record's header and then its body, and reading
// each from the socket by itself costs two system calls a record, which a
// client sending records of one byte multiplies. What was read and OpenSSL
// has not taken yet stays here, so OpenSSL is told to wait only once
// nothing is left unread. Until the link, the reads are counted against
// ReadBudget. Owned by the BIO, so by the SSL object.
struct BulkSocket {
  explicit BulkSocket(int socket) : fd(socket) {}
  const int fd;
  ReadTally tally{true};
  // Marked at each whole handshake message either way (null: none).
  HandshakeProgress* progress = nullptr;
  // Why the client's certificates were refused before TLS decoded them.
  std::string refused;
  std::unique_ptr<uint8_t[]> buf;  // held while it has bytes, or always once a link
  size_t at = 0;
  size_t end = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Why an SSL call failed, from what SSL_get_error() said and errno right
// after the call: the alert the peer sent when the error queue holds one
// (OpenSSL reports a received alert as reason SSL_AD_REASON_OFFSET + its
// code), else the library's or the socket's words. Empties the queue.
LinkFailure tls_failure(int err, int sys_errno) {
  LinkFailure f;
  if (err == SSL_ERROR_SSL) {
    unsigned long first = 0;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
      if (first == 0) first = e;
      const int reason = ERR_GET_REASON(e);
      if (f.alert < 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
          reason < SSL_AD_REASON_OFFSET + 256) {
        f.alert = reason - SSL_AD_REASON_OFFSET;
      }
    }
    if (f.alert >= 0) {
      f.text = tls_alert_words(f.alert) + " (TLS alert " + std::to_string(f.alert) + ")";
    } else {
      const char* words = first != 0 ? ERR_reason_error_string(first) : nullptr;
      f.text = words ? words : "TLS failure";
    }
  } else if (err == SSL_ERROR_SYSCALL) {
    f.text = sys_errno != 0 ? errno_text(sys_errno) : "the connection ended without a TLS close";
  } else {
    f.text = "TLS failure (" + std::to_string(err) + ")";
  }
  ERR_clear_error();
  return f;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Plain TCP; reads wait in poll so a time-out is possible. The socket may
// be blocking or not: an accepted one stays non-blocking from its
// handshake on.
class TcpLink : public Link {
 public:
  // `accepted`: what its peer sends is counted against ReadBudget until
  // lift_read_budget().
  TcpLink(int fd, const std::string& protocol, bool accepted = false) : fd_(fd) {
    description_ = describe_socket(protocol, fd);
    if (accepted) tally_ = std::make_unique<ReadTally>(false);
  }
  ~TcpLink() override { ::close(fd_); }

  ssize_t read_some(uint8_t* buf, size_t n, int timeout_ms) override {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return -1;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, timeout_ms < 0 ? -1 : remaining_ms(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (rc == 0) return kTimeout;
      if (closed_.load(std::memory_order_acquire)) return -1;
      ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (timeout_ms >= 0 && remaining_ms(deadline) == 0) return kTimeout;
        continue;
      }
      return got < 0 ? -1 : got;
    }
  }

  bool write_all(const uint8_t* buf, size_t n) override {
    while (n > 0) {
      if (closed_.load(std::memory_order_acquire)) return false;
      ssize_t put = ::send(fd_, buf, n, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // A non-blocking socket with its buffer full. A bounded wait so a
        // shutdown() is noticed even if poll misses it.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 200) < 0 && errno != EINTR) return false;
        continue;
      }
      buf += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }

  ssize_t try_write(const uint8_t* buf, size_t n) override {
    if (closed_.load(std::memory_order_acquire)) return -1;
    for (;;) {
      ssize_t put = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put >= 0) return put;
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
  }

  ssize_t try_read(uint8_t* buf, size_t n) override {
    if (closed_.load(std::memory_order_acquire)) return -1;
    if (tally_ && tally_->exceeded()) return -1;
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (got > 0 && tally_ && !tally_->count(buf, static_cast<size_t>(got))) return -1;
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWantRead : -1;
    }
  }

  const ReadTally* read_tally() const override { return tally_ && !tally_->lifted() ? tally_.get() : nullptr; }
  void lift_read_budget() override {
    if (tally_) tally_->lift();
  }

  void shutdown() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};  // written by shutdown(), read by the reader and writer
  // An accepted link's, until its handshake is over; the thread that
  // drives the handshake's.
  std::unique_ptr<ReadTally> tally_;
};

// TLS over TCP. The socket is non-blocking and every OpenSSL call on the one
// SSL object runs under ssl_mutex_, so the reader and writer threads can use
// the link at once; waiting happens in poll, outside the lock.
class TlsLink : public Link {
 public:
  // `reads`: an accepted link's socket state, owned by `ssl`; null for a
  // link this side opened.
  TlsLink(int fd, SSL* ssl, const std::string& protocol, BulkSocket* reads = nullptr)
      : fd_(fd), ssl_(ssl), reads_(reads) {
    description_ = describe_socket(protocol, fd);
  }
  ~TlsLink() override {
    SSL_free(ssl_);
    ::close(fd_);
  }

  ssize_t read_some(uint8_t* buf, size_t n, int timeout_ms) override {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return -1;
      size_t got = 0;
      int ret, err;
      {
        std::lock_guard<std::mutex> lk(ssl_mutex_);
        ERR_clear_error();
        ret = SSL_read_ex(ssl_, buf, n, &got);
        const int sys_errno = errno;
        err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
        if (failed(err)) note_failure(tls_failure(err, sys_errno));
      }
      if (ret == 1) return static_cast<ssize_t>(got);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (failed(err)) return -1;
      int wait = timeout_ms < 0 ? -1 : remaining_ms(deadline);
      if (timeout_ms >= 0 && wait == 0) return kTimeout;
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      int rc = ::poll(&p, 1, wait);
      if (rc < 0 && errno != EINTR) return -1;
      if (rc == 0 && timeout_ms >= 0) return kTimeout;
    }
  }

  bool write_all(const uint8_t* buf, size_t n) override {
    while (n > 0) {
      if (closed_.load(std::memory_order_acquire)) return false;
      size_t put = 0;
      int ret, err;
      {
        std::lock_guard<std::mutex> lk(ssl_mutex_);
        ERR_clear_error();
        ret = SSL_write_ex(ssl_, buf, n, &put);
        const int sys_errno = errno;
        err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
        if (failed(err)) write_failed_locked(err, sys_errno);
      }
      if (ret == 1) {
        buf += put;
        n -= put;
        continue;
      }
      if (failed(err)) return false;
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      // A bounded wait so a shutdown() is noticed even if poll misses it.
      if (::poll(&p, 1, 200) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  // What goes now; a TLS write that could not finish must be called again
  // with the same bytes, as a caller of try_write() does with what is left.
  ssize_t try_write(const uint8_t* buf, size_t n) override {
    if (closed_.load(std::memory_order_acquire)) return -1;
    size_t put = 0;
    std::lock_guard<std::mutex> lk(ssl_mutex_);
    ERR_clear_error();
    const int ret = SSL_write_ex(ssl_, buf, n, &put);
    if (ret == 1) return static_cast<ssize_t>(put);
    const int sys_errno = errno;
    const int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_WRITE) return 0;
    if (err == SSL_ERROR_WANT_READ) return kWantRead;
    write_failed_locked(err, sys_errno);
    return -1;
  }

  // One record's worth at most: without retries, a read that handled a
  // message of TLS's own (a key update) returns, where it would go on to
  // the next as long as the peer keeps sending them.
  ssize_t try_read(uint8_t* buf, size_t n) override {
    if (closed_.load(std::memory_order_acquire)) return -1;
    size_t got = 0;
    std::lock_guard<std::mutex> lk(ssl_mutex_);
    ERR_clear_error();
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
    const int ret = SSL_read_ex(ssl_, buf, n, &got);
    const int sys_errno = errno;
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    if (ret == 1) return static_cast<ssize_t>(got);
    const int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ) {
      // Records read in bulk wait in the BIO, not in the socket; each call
      // takes some of them. (A part of a record TLS holds needs the socket.)
      return BIO_pending(SSL_get_rbio(ssl_)) > 0 ? kReadAgain : kWantRead;
    }
    if (err == SSL_ERROR_WANT_WRITE) return kWantWrite;
    note_failure(tls_failure(err, sys_errno));
    return -1;
  }

  uint64_t tls_messages_received() override { return messages_received_.load(std::memory_order_relaxed); }

  const ReadTally* read_tally() const override {
    return reads_ && !reads_->tally.lifted() ? &reads_->tally : nullptr;
  }
  void lift_read_budget() override {
    if (!reads_) return;
    std::lock_guard<std::mutex> lk(ssl_mutex_);
    reads_->tally.lift();
  }
  // Counts, from the thread that reads, what tls_messages_received() says.
  static void count_message(int write_p, int /*version*/, int content_type, const void* /*buf*/, size_t /*len*/,
                            SSL* /*ssl*/, void* arg) {
    if (!write_p && content_type == SSL3_RT_HANDSHAKE) {
      static_cast<std::atomic<uint64_t>*>(arg)->fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::atomic<uint64_t>* messages_received() { return &messages_received_; }

  void shutdown() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  LinkFailure failure() const override {
    std::lock_guard<std::mutex> lk(failure_mutex_);
    return failure_;
  }

 private:
  // A call that failed for good: not one to retry once the socket is ready,
  // nor the peer's orderly close.
  static bool failed(int err) {
    return err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE &&
           err != SSL_ERROR_ZERO_RETURN;
  }

  // Keeps the reason a call failed: an alert from the peer over anything
  // else, otherwise the first reason. Failures after our own shutdown()
  // are ours, not the peer's.
  void note_failure(LinkFailure f) {
    if (closed_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lk(failure_mutex_);
    if (failure_.alert >= 0) return;
    if (f.alert >= 0 || failure_.text.empty()) failure_ = std::move(f);
  }

  // A failed write often met the reset that followed the peer's alert,
  // which may still wait unread: a peek reads the alert without taking
  // application data from the reader. Under ssl_mutex_.
  void write_failed_locked(int err, int sys_errno) {
    note_failure(tls_failure(err, sys_errno));
    uint8_t byte = 0;
    size_t got = 0;
    ERR_clear_error();
    const int ret = SSL_peek_ex(ssl_, &byte, 1, &got);
    const int peek_errno = errno;
    if (ret == 1) return;
    const int peek_err = SSL_get_error(ssl_, ret);
    LinkFailure f = failed(peek_err) ? tls_failure(peek_err, peek_errno) : LinkFailure{};
    ERR_clear_error();
    if (f.alert >= 0) note_failure(std::move(f));
  }

  int fd_;
  SSL* ssl_;
  BulkSocket* const reads_;          // owned by ssl_; used under ssl_mutex_ once the link is shared
  std::mutex ssl_mutex_;             // guards every call on ssl_ (reader and writer threads)
  std::atomic<bool> closed_{false};  // written by shutdown(), read by the reader and writer
  std::atomic<uint64_t> messages_received_{0};  // written by the reading thread, read by anyone
  mutable std::mutex failure_mutex_;  // guards failure_
  // Written by the reader and writer as a call fails, read by failure()
  // from any thread.
  LinkFailure failure_;
};

// A socket BIO whose writes use MSG_NOSIGNAL: OpenSSL's own socket BIO
// writes with write(2), which raises SIGPIPE when the peer has gone.
int send_for(BIO* b, int fd, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int nosig_write(BIO* b, const char* data, int len) {
  return send_for(b, static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, len);
}

int nosig_read(BIO* b, char* out, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, out, static_cast<size_t>(len), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

// Either BIO's: through its own write.
int socket_puts(BIO* b, const char* s) { return BIO_write(b, s, static_cast<int>(std::strlen(s))); }

long nosig_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int nosig_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// A socket BIO's method: made once per kind, used by every SSL object.
BIO_METHOD* socket_method(const char* name, int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int),
                          long (*ctrl)(BIO*, int, long, void*), int (*destroy)(BIO*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_write(m, write);
  BIO_meth_set_read(m, read);
  BIO_meth_set_puts(m, socket_puts);
  BIO_meth_set_ctrl(m, ctrl);
  BIO_meth_set_create(m, nosig_create);
  if (destroy) BIO_meth_set_destroy(m, destroy);
  return m;
}

const BIO_METHOD* nosig_method() {
  static const BIO_METHOD* method = socket_method("tcp without SIGPIPE", nosig_write, nosig_read, nosig_ctrl, nullptr);
  return method;
}

// Attaches the socket to the SSL object through the BIO above.
void attach_socket(SSL* ssl, int fd) {
  BIO* bio = BIO_new(nosig_method());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
}

// A read takes at most this much: a record and a half at most, and a
// whole first ClientHello window.
constexpr size_t kBulkRead = 32 * 1024;

int bulk_write(BIO* b, const char* data, int len) {
  return send_for(b, static_cast<BulkSocket*>(BIO_get_data(b))->fd, data, len);
}

int bulk_read(BIO* b, char* out, int len) {
  auto* s = static_cast<BulkSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (s->tally.exceeded()) return -1;
  if (s->at == s->end) {
    if (!s->buf) s->buf.reset(new uint8_t[kBulkRead]);
    const ssize_t n = ::recv(s->fd, s->buf.get(), kBulkRead, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      // A handshake waiting for its peer holds no buffer meanwhile.
      if (!s->tally.lifted()) s->buf.reset();
      return static_cast<int>(n);
    }
    if (!s->tally.count(s->buf.get(), static_cast<size_t>(n))) {
      s->buf.reset();
      errno = EPROTO;
      return -1;
    }
    s->at = 0;
    s->end = static_cast<size_t>(n);
  }
  const size_t take = std::min(static_cast<size_t>(len), s->end - s->at);
  std::memcpy(out, s->buf.get() + s->at, take);
  s->at += take;
  if (s->at == s->end) s->at = s->end = 0;
  return static_cast<int>(take);
}

long bulk_ctrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_PENDING) {
    const auto* s = static_cast<const BulkSocket*>(BIO_get_data(b));
    return static_cast<long>(s->end - s->at);
  }
  return 0;
}

int bulk_destroy(BIO* b) {
  delete static_cast<BulkSocket*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* bulk_method() {
  static const BIO_METHOD* method = socket_method("tcp read in bulk", bulk_write, bulk_read, bulk_ctrl, bulk_destroy);
  return method;
}

// Attaches the socket to a server's SSL object through the BIO above; its
// state, which the SSL object owns from now on.
BulkSocket* attach_bulk_socket(SSL* ssl, int fd) {
  BIO* bio = BIO_new(bulk_method());
  if (!bio) return nullptr;
  auto* state = new BulkSocket(fd);
  BIO_set_data(bio, state);
  SSL_set_bio(ssl, bio, bio);
  return state;
}

bool set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// Waits for `events` on fd until the deadline, in slices so a cancel is seen.
// Returns poll's result (1 ready, 0 time-out or cancelled, -1 error).
int poll_until(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* cancel) {
  for (;;) {
    if (cancelled(cancel)) return 0;
    int wait = remaining_ms(deadline);
    if (wait == 0) return 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, std::min(wait, 100));
    if (rc < 0 && errno == EINTR) continue;
    if (rc != 0) return rc;
  }
}

// Refuses a peer's certificates that refuse_before_decoding() refuses,
// before TLS decodes them: this callback sees each whole handshake message
// received right before TLS handles it, from the buffer TLS then reads.
// Why goes to *refused.
void refuse_costly_certificates(int version, const void* buf, size_t len, std::string* refused) {
  if (version != TLS1_3_VERSION) return;
  std::string why = refuse_before_decoding(static_cast<uint8_t*>(const_cast<void*>(buf)), len);
  if (!why.empty()) *refused = std::move(why);
}

// Runs SSL_connect/SSL_accept on a non-blocking socket until done or the deadline.
bool tls_handshake(SSL* ssl, int fd, bool client, Clock::time_point deadline, std::string* why,
                   const std::atomic<bool>* cancel = nullptr) {
  for (;;) {
    ERR_clear_error();
    int ret = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (ret == 1) return true;
    int err = SSL_get_error(ssl, ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      const int sys_errno = errno;
      long vr = SSL_get_verify_result(ssl);
      std::string detail = vr != X509_V_OK ? X509_verify_cert_error_string(vr)
                                           : tls_failure(err, sys_errno).caused_by("the peer");
      if (why) *why = std::string("TLS handshake failed: ") + detail;
      ERR_clear_error();
      return false;
    }
    int rc = poll_until(fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), deadline, cancel);
    if (rc == 0) {
      if (why) *why = cancelled(cancel) ? "cancelled" : "TLS handshake timed out";
      return false;
    }
    if (rc < 0) {
      if (why) *why = "TLS handshake failed: " + errno_text(errno);
      return false;
    }
  }
}

bool is_ip_literal(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool load_identity(SSL_CTX* ctx, const std::string& cert, const std::string& key, std::string* why) {
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    if (why) *why = "cannot load certificate '" + cert + "': " + ssl_error_text();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (why) *why = "cannot load private key '" + key + "': " + ssl_error_text();
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    if (why) *why = "private key '" + key + "' does not match certificate '" + cert + "'";
    return false;
  }
  return true;
}

// Has OpenSSL work out now what it otherwise works out of a certificate on
// its first use (its extensions, key identifiers), which several handshake
// threads would then do at once on the same shared certificate.
void warm_certificates(SSL_CTX* ctx) {
  if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1 && chain) {
    for (int i = 0; i < sk_X509_num(chain); ++i) X509_check_purpose(sk_X509_value(chain, i), -1, 0);
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) return;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(x, -1, 0);
  }
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

CtxPtr make_ctx(bool server, std::string* why) {
  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    if (why) *why = "cannot create a TLS context: " + ssl_error_text();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
#ifdef SSL_OP_NO_RX_CERTIFICATE_COMPRESSION
  // A compressed chain would be inflated and decoded before the look at
  // its certificates that refuse_costly_certificates() makes: not offered.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RX_CERTIFICATE_COMPRESSION);
#endif
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

bool ReadTally::fail(std::string why) {
  why_ = std::move(why);
  return false;
}

bool ReadTally::count(const uint8_t* b, size_t n) {
  if (lifted_) return true;
  if (exceeded()) return false;
  const uint64_t reads = exchange_ ? ExchangeBudget::kReads : ReadBudget::kReads;
  const uint64_t bytes = exchange_ ? ExchangeBudget::kBytes : ReadBudget::kBytes;
  if (++reads_ > reads) return fail("its bytes in more than " + std::to_string(reads) + " reads" + stage());
  bytes_ += n;
  if (bytes_ > bytes) return fail("more than " + std::to_string(bytes) + " bytes" + stage());
  follow_records(b, n);
  return !exceeded();
}

bool ReadTally::begin_exchange(const uint8_t* rest, size_t n) {
  if (lifted_ || exceeded()) return !exceeded();
  exchange_ = true;
  reads_ = bytes_ = records_ = 0;
  header_have_ = body_left_ = 0;
  message_header_have_ = message_left_ = 0;
  return n == 0 || count(rest, n);
}

namespace {

// Moves what a header of `size` bytes still lacks from b[0, n) into it:
// true once it is whole (have is then back to 0).
bool gather(uint8_t* header, size_t size, size_t& have, const uint8_t*& b, size_t& n) {
  const size_t take = std::min(size - have, n);
  std::memcpy(header + have, b, take);
  have += take;
  b += take;
  n -= take;
  if (have < size) return false;
  have = 0;
  return true;
}

}  // namespace

void ReadTally::follow_records(const uint8_t* b, size_t n) {
  while (n > 0) {
    if (body_left_ == 0) {
      if (!gather(header_, header_size(), header_have_, b, n)) return;
      if (!tls_) {
        // tcp/: a batch, its length little-endian; only its end matters.
        body_left_ = static_cast<size_t>(header_[1]) << 8 | header_[0];
        continue;
      }
      type_ = header_[0];
      body_left_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
      const uint64_t records = exchange_ ? ExchangeBudget::kRecords : ReadBudget::kRecords;
      if (++records_ > records) {
        fail("more than " + std::to_string(records) + " TLS records" + stage());
        return;
      }
      continue;
    }
    const size_t take = std::min(body_left_, n);
    // Records of type 22 before the keys change: handshake messages in
    // plaintext, whose headers a peer may split over records too.
    if (tls_ && type_ == 22) {
      follow_handshake(b, take);
      if (exceeded()) return;
    }
    body_left_ -= take;
    b += take;
    n -= take;
  }
}

void ReadTally::follow_handshake(const uint8_t* b, size_t n) {
  while (n > 0) {
    if (message_left_ > 0) {
      const size_t take = std::min(message_left_, n);
      message_left_ -= take;
      b += take;
      n -= take;
      continue;
    }
    if (!gather(message_header_, sizeof message_header_, message_header_have_, b, n)) return;
    message_left_ = static_cast<size_t>(message_header_[1]) << 16 | static_cast<size_t>(message_header_[2]) << 8 |
                    message_header_[3];
    if (message_left_ > ReadBudget::kPlainMessage) {
      fail("a handshake message of " + std::to_string(message_left_) + " bytes in plaintext (at most " +
           std::to_string(ReadBudget::kPlainMessage) + ")");
      return;
    }
  }
}

bool LinkFailure::refuses_certificate() const {
  switch (alert) {
    case 42:   // bad_certificate
    case 43:   // unsupported_certificate
    case 44:   // certificate_revoked
    case 45:   // certificate_expired
    case 46:   // certificate_unknown
    case 48:   // unknown_ca
    case 49:   // access_denied: a valid certificate, not let in
    case 116:  // certificate_required
      return true;
    default:
      return false;
  }
}

std::string LinkFailure::caused_by(const std::string& who) const {
  if (alert < 0) return text;
  return who + (refuses_certificate() ? " refused our certificate: " : " ended TLS with an alert: ") + text;
}

std::string tls_alert_words(int alert) {
  switch (alert) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "certificate revoked";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "decode error";
    case 51: return "decrypt error";
    case 70: return "protocol version";
    case 71: return "insufficient security";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return "unknown alert";
  }
}

struct Listener::TlsServer {
  CtxPtr ctx;
};

bool link_protocol_supported(const std::string& protocol) {
  return protocol == "tcp" || protocol == "tls" || protocol == "quic";
}

std::unique_ptr<Link> connect_link(const Locator& where, const TlsSettings& tls, int timeout_ms, std::string* why,
                                   const std::atomic<bool>* cancel) {
  if (!link_protocol_supported(where.protocol)) {
    if (why) *why = where.protocol + "/ links are not supported by this build (endpoint " + where.to_string() + ")";
    return nullptr;
  }
  if (where.protocol == "quic") return quic_connect(where, tls, timeout_ms, why, cancel);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  CtxPtr ctx;
  if (where.protocol == "tls") {
    ctx = make_ctx(false, why);
    if (!ctx) return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!tls.root_ca_certificate.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), tls.root_ca_certificate.c_str(), nullptr) != 1) {
      if (why) *why = "cannot load root CA certificate '" + tls.root_ca_certificate + "': " + ssl_error_text();
      return nullptr;
    }
    // The configured authority is the only one trusted: a router certificate
    // signed by any public authority must not pass for one of ours.
    if (tls.root_ca_certificate.empty()) SSL_CTX_set_default_verify_paths(ctx.get());
    if (tls.enable_mtls) {
      if (tls.connect_certificate.empty() || tls.connect_private_key.empty()) {
        if (why) *why = "mutual TLS needs connect_certificate and connect_private_key";
        return nullptr;
      }
      if (!load_identity(ctx.get(), tls.connect_certificate, tls.connect_private_key, why)) return nullptr;
    }
  }
  std::vector<sockaddr_storage> addrs;
  if (!resolve(where, false, SOCK_STREAM, addrs, why)) return nullptr;
  std::string last_error = "no address";
  for (const sockaddr_storage& ss : addrs) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    if (!bind_to_interface(fd, where.iface, why)) {
      ::close(fd);
      return nullptr;
    }
    set_nonblocking(fd, true);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), addr_len(ss));
    if (rc != 0 && errno == EINPROGRESS) {
      rc = poll_until(fd, POLLOUT, deadline, cancel);
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr == 0) {
        rc = 0;
      } else {
        last_error = rc == 0 ? "connection timed out" : errno_text(soerr ? soerr : errno);
        rc = -1;
      }
    } else if (rc != 0) {
      last_error = errno_text(errno);
    }
    if (rc != 0) {
      ::close(fd);
      continue;
    }
    set_nodelay(fd);
    if (!ctx) {
      set_nonblocking(fd, false);
      return std::make_unique<TcpLink>(fd, where.protocol);
    }
    SSL* ssl = SSL_new(ctx.get());
    attach_socket(ssl, fd);
    if (tls.verify_name_on_connect) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      int ok = is_ip_literal(where.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, where.host.c_str())
                                         : X509_VERIFY_PARAM_set1_host(param, where.host.c_str(), 0);
      if (ok != 1) {
        SSL_free(ssl);
        ::close(fd);
        if (why) *why = "cannot set the expected server name '" + where.host + "'";
        return nullptr;
      }
    }
    if (!is_ip_literal(where.host)) SSL_set_tlsext_host_name(ssl, where.host.c_str());
    // The server's certificates are looked at before TLS decodes them, as
    // a server does a client's.
    std::string refused;
    SSL_set_msg_callback(ssl, [](int write_p, int version, int content_type, const void* buf, size_t len, SSL*,
                                 void* arg) {
      if (!write_p && content_type == SSL3_RT_HANDSHAKE) {
        refuse_costly_certificates(version, buf, len, static_cast<std::string*>(arg));
      }
    });
    SSL_set_msg_callback_arg(ssl, &refused);
    std::string hs_error;
    const bool shook = tls_handshake(ssl, fd, true, deadline, &hs_error, cancel);
    SSL_set_msg_callback(ssl, nullptr);
    if (!shook) {
      SSL_free(ssl);
      ::close(fd);
      if (!refused.empty()) hs_error = "TLS handshake failed: the server sent " + refused;
      if (why) *why = hs_error + " (" + where.to_string() + ")";
      return nullptr;
    }
    return std::make_unique<TlsLink>(fd, ssl, where.protocol);
  }
  if (why) *why = last_error;
  return nullptr;
}

std::unique_ptr<Listener> Listener::open(const Locator& where, const TlsSettings& tls, std::string* why) {
  if (!link_protocol_supported(where.protocol)) {
    if (why) *why = where.protocol + "/ links are not supported by this build (endpoint " + where.to_string() + ")";
    return nullptr;
  }
  std::unique_ptr<Listener> l(new Listener());
  l->where_ = where;
  if (where.protocol == "quic") {
    l->quic_ = QuicListener::open(where, tls, why);
    if (!l->quic_) return nullptr;
    l->port_ = l->quic_->port();
    l->verifies_clients_ = tls.enable_mtls;
    return l;
  }
  if (where.protocol == "tls") {
    if (tls.listen_certificate.empty() || tls.listen_private_key.empty()) {
      if (why) *why = "a tls/ listener needs listen_certificate and listen_private_key";
      return nullptr;
    }
    auto server = std::make_shared<TlsServer>();
    server->ctx = make_ctx(true, why);
    if (!server->ctx) return nullptr;
    // Key exchange only over the groups every client of ours offers, each a
    // fraction of a millisecond: a stranger's ClientHello must not choose a
    // finite-field group that costs the listener's one handshake thread
    // over a hundred milliseconds of work (ffdhe8192), nor P-384 (ten
    // times X25519). A client offering others is asked for one of these.
    if (SSL_CTX_set1_groups_list(server->ctx.get(), "X25519:P-256") != 1) {
      if (why) *why = "cannot set the TLS key exchange groups: " + ssl_error_text();
      return nullptr;
    }
    if (!load_identity(server->ctx.get(), tls.listen_certificate, tls.listen_private_key, why)) return nullptr;
    // A client's certificate chain, as it announces it, within what real
    // chains need: TLS's own bound is 100 KiB.
    SSL_CTX_set_max_cert_list(server->ctx.get(), ReadBudget::kMaxCertificateList);
    if (tls.enable_mtls) {
      if (tls.root_ca_certificate.empty()) {
        if (why) *why = "mutual TLS needs root_ca_certificate to verify clients";
        return nullptr;
      }
      if (SSL_CTX_load_verify_locations(server->ctx.get(), tls.root_ca_certificate.c_str(), nullptr) != 1) {
        if (why) *why = "cannot load root CA certificate '" + tls.root_ca_certificate + "': " + ssl_error_text();
        return nullptr;
      }
      SSL_CTX_set_verify(server->ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      // No session to resume: a resumed session carries the certificate
      // checked at its full handshake, which may have expired or lost its
      // authority since, so every link's certificate is checked as it
      // connects. The context lets TLS give a client that offers a session
      // anyway a full handshake; without one it refuses the client.
      static const unsigned char kSessionContext[] = "zenoh tls/ mutual";
      SSL_CTX_set_num_tickets(server->ctx.get(), 0);
      SSL_CTX_set_session_cache_mode(server->ctx.get(), SSL_SESS_CACHE_OFF);
      SSL_CTX_set_session_id_context(server->ctx.get(), kSessionContext, sizeof kSessionContext - 1);
      l->verifies_clients_ = true;
    }
    warm_certificates(server->ctx.get());
    l->tls_ = server;
  }
  std::vector<sockaddr_storage> addrs;
  if (!resolve(where, true, SOCK_STREAM, addrs, why)) return nullptr;
  const sockaddr_storage& ss = addrs.front();
  // Non-blocking: accept_now() must never wait, whatever another taker did.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (why) *why = "cannot create a socket: " + errno_text(errno);
    return nullptr;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!bind_to_interface(fd, where.iface, why)) {
    ::close(fd);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), addr_len(ss)) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    if (why) *why = "cannot listen on " + where.to_string() + ": " + errno_text(errno);
    ::close(fd);
    return nullptr;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  l->port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  l->fd_ = fd;
  return l;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Accepted::Accepted(Accepted&& other) noexcept : fd_(other.fd_), link_(std::move(other.link_)) {
  other.fd_ = -1;
}

Listener::Accepted& Listener::Accepted::operator=(Accepted&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    link_ = std::move(other.link_);
  }
  return *this;
}

Listener::Accepted::~Accepted() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Accepted Listener::accept(int timeout_ms, std::string* peer_host) {
  Accepted out;
  if (quic_) {
    out.link_ = quic_->accept(timeout_ms, peer_host);
    if (peer_host) *peer_host = source_group(*peer_host);
    return out;
  }
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, timeout_ms);
  if (rc <= 0 || !(p.revents & POLLIN)) return out;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return out;
  set_nodelay(fd);
  if (peer_host) *peer_host = source_group(socket_address(fd, true, false));
  out.fd_ = fd;
  return out;
}

Listener::Accepted Listener::accept_now(std::string* peer_host) {
  Accepted out;
  if (fd_ < 0) {
    errno = EINVAL;
    return out;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return out;
  set_nodelay(fd);
  if (peer_host) *peer_host = source_group(address_text(reinterpret_cast<const sockaddr*>(&ss), false));
  out.fd_ = fd;
  return out;
}

namespace {

// The server's: whole handshake messages either way mark its progress
// (records, alerts and a change of cipher spec are not steps of the
// handshake), a client's certificates are looked at first, and the
// authority names of its ClientHellos are skipped.
void server_handshake_message(int write_p, int version, int content_type, const void* buf, size_t len, SSL* /*ssl*/,
                              void* arg) {
  if (content_type != SSL3_RT_HANDSHAKE) return;
  auto* reads = static_cast<BulkSocket*>(arg);
  if (reads->progress) reads->progress->moved();
  if (write_p) return;
  refuse_costly_certificates(version, buf, len, &reads->refused);
  skip_authority_names(static_cast<uint8_t*>(const_cast<void*>(buf)), len);
}

// TLS refused the client's Certificate message for the length it
// announced alone (past ReadBudget::kMaxCertificateList), unread.
bool certificate_list_too_long(SSL* ssl) {
  const unsigned long e = ERR_peek_error();
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_EXCESSIVE_MESSAGE_SIZE &&
         SSL_get_state(ssl) == TLS_ST_SR_CERT;
}

}  // namespace

TlsServerHandshake::TlsServerHandshake(int fd, void* ssl, BulkSocket* reads, std::string protocol)
    : fd_(fd), ssl_(ssl), reads_(reads), protocol_(std::move(protocol)), peer_(peer_name(fd)) {}

const ReadTally* TlsServerHandshake::read_tally() const { return reads_ ? &reads_->tally : nullptr; }

TlsServerHandshake::~TlsServerHandshake() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (fd_ >= 0) ::close(fd_);
}

TlsServerHandshake::Step TlsServerHandshake::step(std::string* why) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (!ssl) {
    if (why) *why = "no TLS session";
    return Step::kFailed;
  }
  ERR_clear_error();
  const int ret = SSL_accept(ssl);
  if (ret == 1) return Step::kDone;
  const int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ) return Step::kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
  if (why && reads_->tally.exceeded()) {
    *why = "TLS handshake ended: it sent " + reads_->tally.why() + " (peer " + peer_ + ")";
  } else if (why && !reads_->refused.empty()) {
    *why = "TLS handshake failed: the client sent " + reads_->refused + " (peer " + peer_ + ")";
  } else if (why && certificate_list_too_long(ssl)) {
    *why = "TLS handshake failed: the client sent a certificate chain of more than " +
           std::to_string(ReadBudget::kMaxCertificateList) + " bytes (peer " + peer_ + ")";
  } else if (why) {
    const long vr = SSL_get_verify_result(ssl);
    const std::string detail = vr != X509_V_OK ? X509_verify_cert_error_string(vr) : ssl_error_text();
    *why = "TLS handshake failed: " + detail + " (peer " + peer_ + ")";
  }
  ERR_clear_error();
  return Step::kFailed;
}

int TlsServerHandshake::release_socket() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  ssl_ = nullptr;
  reads_ = nullptr;
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::unique_ptr<Link> TlsServerHandshake::into_link() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (!ssl || fd_ < 0) return nullptr;
  // The link outlives the progress its caller keeps; it reads and writes
  // all the time, and keeps its buffers. It counts its peer's messages of
  // TLS's own from now on.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // What the client sends from now on has a budget of its own, from what
  // was read with its last flight on (TLS reads no further than it needs:
  // it took whole records up to the Finished).
  const size_t unread = reads_->end - reads_->at;
  reads_->tally.begin_exchange(unread > 0 ? reads_->buf.get() + reads_->at : nullptr, unread);
  auto link = std::make_unique<TlsLink>(fd_, ssl, protocol_, reads_);
  SSL_set_msg_callback(ssl, TlsLink::count_message);
  SSL_set_msg_callback_arg(ssl, link->messages_received());
  fd_ = -1;
  ssl_ = nullptr;
  reads_ = nullptr;
  return link;
}

std::unique_ptr<TlsServerHandshake> Listener::start_tls(Accepted conn, HandshakeProgress* progress,
                                                        std::string* why) {
  if (!tls_ || conn.fd_ < 0) {
    if (why) *why = "no TLS connection to start";
    return nullptr;
  }
  const int fd = conn.fd_;
  if (!set_nonblocking(fd, true)) {
    if (why) *why = "cannot make the socket non-blocking: " + errno_text(errno);
    return nullptr;
  }
  SSL* ssl = SSL_new(tls_->ctx.get());
  if (!ssl) {
    if (why) *why = "cannot start TLS: " + ssl_error_text();
    return nullptr;
  }
  BulkSocket* reads = attach_bulk_socket(ssl, fd);
  if (!reads) {
    SSL_free(ssl);
    if (why) *why = "cannot start TLS: no memory for its socket";
    return nullptr;
  }
  conn.fd_ = -1;
  // A handshake waiting on its peer keeps no record buffers meanwhile: a
  // thousand of them would hold 34 KiB each for nothing.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  reads->progress = progress;
  SSL_set_msg_callback(ssl, server_handshake_message);
  SSL_set_msg_callback_arg(ssl, reads);
  return std::unique_ptr<TlsServerHandshake>(new TlsServerHandshake(fd, ssl, reads, where_.protocol));
}

std::unique_ptr<Link> Listener::wrap(Accepted conn, int timeout_ms, std::string* why,
                                     const std::atomic<bool>* cancel, HandshakeProgress* progress) {
  if (conn.link_) return std::move(conn.link_);
  if (conn.fd_ < 0) {
    if (why) *why = "no connection";
    return nullptr;
  }
  if (!tls_) {
    const int fd = conn.fd_;
    conn.fd_ = -1;
    return std::make_unique<TcpLink>(fd, where_.protocol, true);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_ptr<TlsServerHandshake> hs = start_tls(std::move(conn), progress, why);
  if (!hs) return nullptr;
  for (;;) {
    const TlsServerHandshake::Step step = hs->step(why);
    if (step == TlsServerHandshake::Step::kDone) {
      // Its caller runs the rest with a deadline of its own, uncounted.
      std::unique_ptr<Link> link = hs->into_link();
      if (link) link->lift_read_budget();
      return link;
    }
    if (step == TlsServerHandshake::Step::kFailed) return nullptr;
    const short events = step == TlsServerHandshake::Step::kWantRead ? POLLIN : POLLOUT;
    const int rc = poll_until(hs->socket(), events, deadline, cancel);
    if (rc == 0) {
      if (why) *why = std::string(cancelled(cancel) ? "cancelled" : "TLS handshake timed out") + " (peer " + hs->peer() + ")";
      return nullptr;
    }
    if (rc < 0) {
      if (why) *why = "TLS handshake failed: " + errno_text(errno) + " (peer " + hs->peer() + ")";
      return nullptr;
    }
  }
}

void Listener::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (quic_) quic_->shutdown();
}

}  // namespace zenoh::detail
