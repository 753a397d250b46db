// Links carrying length-prefixed batches: TCP, TLS over TCP, QUIC.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zenoh/config.h"
#include "zenoh/link/handshake_rate.h"
#include "zenoh/link/locator.h"

namespace zenoh::detail {

// The kernel's queue of connections a tcp/ or tls/ listener has not yet
// accepted: deep, as the accept loop drains it quickly, and a burst of
// connections must not make a legitimate one wait for a SYN retry.
inline constexpr int kListenBacklog = 256;

// What a peer may make this side read before its connection is a link,
// whatever the shape of what it sends: it ends past any bound, which no
// client of ours comes near. Each bound caps a cost that a peer could
// otherwise multiply: a read of the socket costs a wake-up (on tls/, a hand
// over to a handshake thread and back), a TLS record about a microsecond
// of TLS's work however small it is, a byte its copy and decryption. On
// tls/ these bound the way to the end of the TLS handshake; what follows
// has ExchangeBudget of its own.
struct ReadBudget {
  // Reads of the socket that brought bytes. The socket wakes its reader
  // only once a whole record came (on tcp/, a whole batch), so a client's
  // flights come in a few reads: a record of 16 KiB in many segments is
  // one. A connection waiting for its first message may wake the loop as
  // often again.
  static constexpr uint64_t kReads = 64;
  // Bytes as they come on the wire: a ClientHello within its window, a
  // second one, a chain of kMaxCertificateList bytes and the INIT/OPEN
  // exchange take about 120 KiB at most, in records of any size within the
  // record bound.
  static constexpr uint64_t kBytes = 256 * 1024;
  // tls/: TLS records, of any type and size (empty ones too). A client's
  // whole handshake takes a dozen; a ClientHello of 4 KiB in records of
  // one byte each still fits.
  static constexpr uint64_t kRecords = 6144;
  // tls/: what a handshake message in plaintext records (a ClientHello, the
  // first or one asked for again) may announce, as for the first message.
  static constexpr size_t kPlainMessage = 16384;
  // tls/: what a client's Certificate message may hold: room for a chain of
  // kMaxChainCertificates (certificate_list.h) with large keys and names.
  static constexpr long kMaxCertificateList = 32 * 1024;
};

// tls/: what a client may send between its TLS handshake and its link,
// counted from zero once TLS is done: its INIT and OPEN batches (a record
// each, or two for its length and body apart or for a batch of 16 KiB) and
// the key updates that exchange allows. Each record there is a read of the
// link of its own, dearer than one within the handshake, so the records a
// connection did not spend on its handshake do not carry over.
struct ExchangeBudget {
  static constexpr uint64_t kReads = 8;
  static constexpr uint64_t kBytes = 64 * 1024;
  static constexpr uint64_t kRecords = 32;
};

// Counts what a connection's socket gave before its link against
// ReadBudget, then on tls/ ExchangeBudget; it follows the records in the
// bytes (tls/: TLS records, and the handshake messages in plaintext ones;
// tcp/: zenoh's batches). Used by one thread at a time.
class ReadTally {
 public:
  explicit ReadTally(bool tls) : tls_(tls) {}
  // Counts a read that brought n > 0 bytes: false once past a bound, from
  // then on, with why() saying which; true always once lifted.
  bool count(const uint8_t* b, size_t n);
  // tls/: the TLS handshake is done; what follows is counted against
  // ExchangeBudget, starting with `rest` (n bytes read with the handshake's
  // last records and not yet taken by TLS, which stops at a record's end).
  // False when those already go past a bound.
  bool begin_exchange(const uint8_t* rest, size_t n);
  // The connection is a link: nothing is counted any more.
  void lift() { lifted_ = true; }
  bool lifted() const { return lifted_; }
  bool exceeded() const { return !why_.empty(); }
  // What the peer sent past a bound, as in "it sent more than 6144 TLS
  // records before its link"; empty while within them all.
  const std::string& why() const { return why_; }
  uint64_t reads() const { return reads_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t records() const { return records_; }
  // The bytes still to come before the record now coming is whole (before
  // the next one's header): what a reader that has taken all that came may
  // wait for.
  size_t record_rest() const { return body_left_ > 0 ? body_left_ : header_size() - header_have_; }

 private:
  bool fail(std::string why);
  size_t header_size() const { return tls_ ? 5 : 2; }
  // How a bound's words end: " before its link", or after the handshake.
  const char* stage() const { return exchange_ ? " between its TLS handshake and its link" : " before its link"; }
  void follow_records(const uint8_t* b, size_t n);
  void follow_handshake(const uint8_t* b, size_t n);

  const bool tls_;
  bool exchange_ = false;  // tls/: past the TLS handshake
  bool lifted_ = false;
  std::string why_;
  uint64_t reads_ = 0;
  uint64_t bytes_ = 0;
  uint64_t records_ = 0;
  // Where the bytes are in the record stream: a header's bytes so far, or
  // the body bytes still to come of the record `type_`.
  uint8_t header_[5] = {};
  size_t header_have_ = 0;
  size_t body_left_ = 0;
  uint8_t type_ = 0;
  // In plaintext handshake records: a message header's bytes so far, or
  // the message bytes still to come.
  uint8_t message_header_[4] = {};
  size_t message_header_have_ = 0;
  size_t message_left_ = 0;
};

// Why a link's reads or writes failed, as its TLS layer saw it.
struct LinkFailure {
  // The TLS alert the peer sent (its code: 116 certificate required, 48
  // unknown authority, ...), -1 for none.
  int alert = -1;
  // Plain words: "certificate required (TLS alert 116)", "connection reset
  // by peer"; empty while nothing failed.
  std::string text;
  // The alert turns down the certificate this side showed, or its lack of one.
  bool refuses_certificate() const;
  // The failure as `who` ("the router") caused it: "the router refused our
  // certificate: certificate expired (TLS alert 45)"; the text alone when
  // the peer sent no alert.
  std::string caused_by(const std::string& who) const;
};

// Plain words for a TLS alert's code ("unknown certificate authority").
std::string tls_alert_words(int alert);

class Link {
 public:
  virtual ~Link() = default;

  static constexpr ssize_t kTimeout = -2;

  // Reads at most n bytes. Returns the count (> 0), 0 at end of stream, -1 on
  // error or after shutdown(), kTimeout when timeout_ms (>= 0) passed first.
  virtual ssize_t read_some(uint8_t* buf, size_t n, int timeout_ms) = 0;

  // Writes all n bytes; false when the link failed or was shut down. Never
  // raises SIGPIPE.
  virtual bool write_all(const uint8_t* buf, size_t n) = 0;

  // Writes what the socket takes now without waiting: the count written, 0
  // when nothing could go (or the link cannot write this way), -1 on error,
  // kWantRead when TLS must read before it can write.
  virtual ssize_t try_write(const uint8_t* buf, size_t n) {
    (void)buf;
    (void)n;
    return 0;
  }

  // What try_read() (and a TLS try_write()) waits for when it could do
  // nothing now. A TLS read may have to write first (the answer to a key
  // update its peer asked for): a caller waiting for input then would be
  // woken at once, and again, by bytes it cannot yet read.
  static constexpr ssize_t kWantRead = -3;
  static constexpr ssize_t kWantWrite = -4;
  // TLS handled a message of its own (a key update) and holds more of what
  // was read: nothing to wait for, call again.
  static constexpr ssize_t kReadAgain = -5;
  // Reads what can be read now without waiting: the count (> 0), 0 at end
  // of stream, -1 on error, else kWantRead, kWantWrite or kReadAgain.
  virtual ssize_t try_read(uint8_t* buf, size_t n) {
    const ssize_t got = read_some(buf, n, 0);
    return got == kTimeout ? kWantRead : got;
  }
  // Handshake messages a server's TLS link received past its handshake
  // (key updates: a client sends no other); 0 for other links.
  virtual uint64_t tls_messages_received() { return 0; }
  // A link accepted by a tcp/ or tls/ listener whose INIT/OPEN exchange is
  // under way: what its peer made it read so far (try_read() fails once
  // that went past a bound). Null for other links.
  virtual const ReadTally* read_tally() const { return nullptr; }
  // Its handshake is over: what it reads from now on is not counted.
  virtual void lift_read_budget() {}

  // Wakes a blocked reader or writer and makes every later call fail. Safe
  // from any thread, more than once.
  virtual void shutdown() = 0;

  // Why a read or write failed; empty for a link that cannot tell. An alert
  // from the peer, once read, stays the reason whatever fails after it (the
  // reset that often follows). Safe from any thread.
  virtual LinkFailure failure() const { return {}; }

  // "tcp/<local address> <-> <remote address>", for log lines.
  const std::string& describe() const { return description_; }

 protected:
  std::string description_;
};

// True for the link protocols this build can listen and connect on.
bool link_protocol_supported(const std::string& protocol);

// Opens a link to the endpoint within timeout_ms. On failure returns null and
// says why. Setting *cancel (checked every 100 ms) gives up early.
std::unique_ptr<Link> connect_link(const Locator& where, const TlsSettings& tls, int timeout_ms, std::string* why,
                                   const std::atomic<bool>* cancel = nullptr);

class QuicListener;
struct BulkSocket;

// The server's side of a tls/ handshake on an accepted connection, driven by
// whoever waits on its socket: each step() does what can be done now and
// says what it waits for. Many run on one thread this way, none holding a
// thread while its peer is silent. Frees its TLS state and closes the
// socket unless into_link() took them.
class TlsServerHandshake {
 public:
  enum class Step { kWantRead, kWantWrite, kDone, kFailed };
  ~TlsServerHandshake();
  TlsServerHandshake(const TlsServerHandshake&) = delete;
  TlsServerHandshake& operator=(const TlsServerHandshake&) = delete;

  // On kFailed, *why says why.
  Step step(std::string* why);
  // After kDone: the link, which owns the socket from now on.
  std::unique_ptr<Link> into_link();
  int socket() const { return fd_; }
  // What its client made it read so far (a step fails once that went past
  // a bound); null once release_socket() freed its TLS state.
  const ReadTally* read_tally() const;
  // After kFailed: frees the TLS state (its alert to the client already
  // written) and hands the socket, still open, to the caller, who reads out
  // what the client still sends before closing it, so that the close sends
  // no reset that could overtake the alert. -1 when there is none.
  int release_socket();
  // "host:port" of the client, for log lines.
  const std::string& peer() const { return peer_; }

 private:
  friend class Listener;
  TlsServerHandshake(int fd, void* ssl, BulkSocket* reads, std::string protocol);
  int fd_;
  void* ssl_;  // SSL*; kept out of this header
  BulkSocket* reads_;  // how its socket is read; owned by its TLS state
  const std::string protocol_;
  const std::string peer_;  // for the reason a handshake failed
};

// A listening socket for tcp/, tls/ or quic/ endpoints.
class Listener {
 public:
  // A connection taken from the socket: a TCP socket whose TLS handshake is
  // still to run, or a QUIC link whose handshake the listener already ran.
  // Closes what it holds unless wrap() takes it.
  class Accepted {
   public:
    Accepted() = default;
    Accepted(Accepted&& other) noexcept;
    Accepted& operator=(Accepted&& other) noexcept;
    ~Accepted();
    explicit operator bool() const { return fd_ >= 0 || link_; }
    // The TCP socket (-1 for a QUIC link), still owned by this object.
    int socket() const { return fd_; }

   private:
    friend class Listener;
    int fd_ = -1;
    std::unique_ptr<Link> link_;
  };

  static std::unique_ptr<Listener> open(const Locator& where, const TlsSettings& tls, std::string* why);
  ~Listener();

  // Waits up to timeout_ms for a connection; empty when none came. The
  // source the remote address counts under for per-source limits (its
  // source_group, socket_util.h) goes to *peer_host.
  Accepted accept(int timeout_ms, std::string* peer_host = nullptr);

  // tcp/ and tls/: a connection the kernel already holds, taken without
  // waiting; its socket is non-blocking. Empty when none is there, errno
  // saying why (EAGAIN, or EMFILE when out of descriptors, ...).
  Accepted accept_now(std::string* peer_host);
  // tcp/ and tls/: the listening socket, for a caller that waits on many
  // sockets at once (-1 for quic/).
  int socket() const { return fd_; }
  bool uses_tls() const { return tls_ != nullptr; }
  // tls/: the TLS handshake of an accepted connection, to be driven by its
  // steps; each whole TLS handshake message, either way, marks *progress
  // (which must outlive it). Null, with why, when TLS cannot start.
  std::unique_ptr<TlsServerHandshake> start_tls(Accepted conn, HandshakeProgress* progress, std::string* why);

  // Turns an accepted connection into a link, running the TLS handshake for
  // tls/ endpoints. Runs on the link's own thread so a slow peer never holds
  // up the accept loop. Setting *cancel (checked every 100 ms) gives up early.
  // Each whole TLS handshake message, either way, marks *progress. A tls/
  // handshake here is counted against ReadBudget; a tcp/ link's try_read()
  // is, until lift_read_budget().
  std::unique_ptr<Link> wrap(Accepted conn, int timeout_ms, std::string* why,
                             const std::atomic<bool>* cancel = nullptr, HandshakeProgress* progress = nullptr);

  void shutdown();
  // A link from wrap() then comes from a client whose certificate this
  // listener verified (mutual TLS on tls/ or quic/).
  bool verifies_clients() const { return verifies_clients_; }
  uint16_t port() const { return port_; }
  const Locator& locator() const { return where_; }

 private:
  Listener() = default;
  int fd_ = -1;
  uint16_t port_ = 0;
  Locator where_;
  struct TlsServer;
  std::shared_ptr<TlsServer> tls_;
  std::unique_ptr<QuicListener> quic_;
  bool verifies_clients_ = false;
};

}  // namespace zenoh::detail
