// One QUIC connection (ngtcp2 + GnuTLS) carrying one bidirectional stream:
// the same length-prefixed batches a TCP link carries. The connection owns
// no socket: the endpoint that owns it feeds it datagrams and timer events
// on its loop thread and sends the datagrams it produces, while the link's
// reader and writer threads move bytes in and out through read()/write_all().
// Every ngtcp2 and GnuTLS call runs under mu_, whichever thread makes it.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zenoh/link/quic_tls.h"

namespace zenoh::detail::quic {

using Timestamp = uint64_t;  // nanoseconds of CLOCK_MONOTONIC, as ngtcp2 wants
constexpr Timestamp kNever = UINT64_MAX;
Timestamp now_ns();

// Largest UDP payload we send or expect (ngtcp2 probes paths up to 1452).
constexpr size_t kMaxDatagram = 1500;
// Length of the connection IDs we issue (a listener finds connections by them).
constexpr size_t kCidLength = 18;
// Room for any datagram a peer may send us.
constexpr size_t kReceiveBuffer = 65536;

// Settings of a connection. The defaults are what zenoh peers expect; tests
// shorten the timers and change the ALPN list to play other peers.
struct QuicOptions {
  std::vector<std::string> alpn = default_alpn();  // offered (opener) or accepted (listener), in order
  uint64_t idle_timeout_ms = 30000;
  uint64_t handshake_timeout_ms = 10000;
  // Listener: a connection that has not opened its stream this long after
  // its handshake is closed, so it cannot hold a slot.
  uint64_t stream_wait_ms = 10000;
  uint64_t max_streams_uni = 0;    // we never use them; test tools want some
  uint64_t stream_window = 1 << 20;  // receive window of the stream
  size_t send_limit = 4 << 20;     // queued plus unacknowledged bytes before writers wait
  bool open_stream = true;         // opener: false plays a client that never opens its stream
};

class Connection;
struct Setup;

// FIFO of send buffers with access by position. Unlike a deque it allocates
// nothing once it has grown to its working size, and growing moves the
// buffers without moving their bytes, which ngtcp2 may still point at.
class ChunkRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<uint8_t>& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  std::vector<uint8_t>& front() { return slots_[head_]; }
  void push_back(std::vector<uint8_t>&& v);
  // Room for n buffers without growing.
  void reserve(size_t n);
  // Removes the oldest buffer and hands it back for reuse.
  std::vector<uint8_t> pop_front();

 private:
  std::vector<std::vector<uint8_t>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// What a connection needs from the endpoint that carries it. Called with the
// connection's lock held, from whichever thread drives the connection.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual void send_datagram(const ngtcp2_path& path, const uint8_t* data, size_t size) = 0;
  // Packets to `cid` belong to `conn` from now on / no longer.
  virtual void cid_issued(const ngtcp2_cid& cid, Connection* conn) = 0;
  virtual void cid_retired(const ngtcp2_cid& cid) = 0;
  // The connection needs the loop's attention at `when` (or earlier).
  virtual void wake_at(Timestamp when) = 0;
  // The same, naming the connection: `when` replaces any time it gave
  // before (0: at once, as when it closed and can be dropped; kNever:
  // nothing to do). A carrier of many connections keeps each one's time,
  // so that its loop visits only those due.
  virtual void schedule(Connection* conn, Timestamp when) {
    (void)conn;
    wake_at(when);
  }
  // Called without the connection's lock by a thread that waits for the
  // connection's data: waits until a datagram comes (and handles it on this
  // thread, sparing a hand-over between threads), `wake_fd` becomes
  // readable or `deadline` passes. False when the carrier has no socket to
  // wait on; the caller then waits for the loop.
  virtual bool receive_until(int wake_fd, Timestamp deadline) {
    (void)wake_fd;
    (void)deadline;
    return false;
  }
};

class Connection {
 public:
  // Opener: sends its first flight from the caller's thread. Returns null
  // and says why when the TLS session cannot be set up.
  static std::shared_ptr<Connection> open(Carrier* carrier, std::shared_ptr<TlsContext> tls, const QuicOptions& opt,
                                          const std::string& host, const ngtcp2_path& path, std::string* why);
  // Listener: a connection for the client whose first Initial packet is
  // `hd`; `path` is the local and remote address it came on. The packet
  // itself is then given to on_datagram(). `original_dcid`: the client
  // followed our Retry, whose token named the ID it first wrote to (null
  // when it sent no token).
  static std::shared_ptr<Connection> accept(Carrier* carrier, std::shared_ptr<TlsContext> tls, const QuicOptions& opt,
                                            const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                            const ngtcp2_cid* original_dcid, std::string* why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- Driven by the endpoint's loop.
  void on_datagram(const ngtcp2_path& path, const uint8_t* data, size_t size, Timestamp now);
  // Runs whatever timer is due at `now`; with none due, only tells the
  // carrier its next time again.
  void on_timer(Timestamp now);
  // When on_timer() next has work (kNever once finished).
  Timestamp next_timer();
  // Finished: closed and nothing more to send; the endpoint can drop it.
  bool finished();
  // Listener: the client opened its stream. True once per connection.
  // False, the connection closed, when no descriptor is left for the
  // link's reader (failed_here()).
  bool take_ready();
  // It ended for want of a resource of this process's (a descriptor), not
  // for anything its peer did.
  bool failed_here();
  // Listener: how far the client got before its stream opened. Read
  // without the connection's lock, so the endpoint may ask with its own.
  enum class Progress : uint8_t {
    kInitial,        // only its first packets (Initial) came
    kAnswered,       // it answered our first flight (Handshake data came)
    kHandshakeDone,  // the TLS handshake completed
  };
  Progress progress() const { return progress_.load(std::memory_order_relaxed); }
  // Listener: when progress() last changed (the time the endpoint gave with
  // the datagram that changed it); 0 while it has not.
  Timestamp progressed_at() const { return progressed_at_.load(std::memory_order_relaxed); }
  // Closes at once (the endpoint goes away).
  void abort(const std::string& why);
  // Closes at once unless the handshake is done (the network said nothing
  // listens at the peer's address).
  void abort_if_handshaking(const std::string& why);
  // shutdown() was called and the last bytes are being delivered.
  bool closing();

  // --- Used by the link.
  // Opener: waits until the handshake is confirmed and the stream is open,
  // the connection failed, the deadline passed or *cancel was set.
  bool wait_open(Timestamp deadline, const std::atomic<bool>* cancel, std::string* why);
  // As Link::read_some: bytes (> 0), 0 when the peer ended the stream or the
  // connection, -1 on failure or after shutdown(), -2 on time-out.
  ssize_t read(uint8_t* buf, size_t n, int timeout_ms);
  bool write_all(const uint8_t* buf, size_t n);
  ssize_t try_write(const uint8_t* buf, size_t n);
  // Sends what is queued with the stream's end, waits (on the loop) a short
  // while for its acknowledgement, then closes the connection.
  void shutdown();

  // Why the connection ended ("" while it is up).
  std::string error();
  // The peer's certificate CN (mutual TLS on a listener, always on an opener).
  std::string peer_name();
  // The ALPN value agreed on.
  std::string alpn();

 private:
  Connection(Carrier* carrier, std::shared_ptr<TlsContext> tls, const QuicOptions& opt, bool server);
  bool init_tls(const std::string& host, std::string* why);

  // Everything below runs with mu_ held.
  Timestamp tick_locked(Timestamp now);
  Setup setup_locked(Timestamp now) const;
  void write_locked(Timestamp now);
  void after_events_locked(Timestamp now);
  void fail_locked(int liberr, Timestamp now);
  void close_locked(const ngtcp2_connection_close_error& ccerr, Timestamp now, const std::string& why);
  void finish_close_if_done_locked(Timestamp now);
  void set_error_locked(const std::string& why);
  size_t unsent_vectors_locked(ngtcp2_vec* vec, size_t max, uint64_t* total);
  void account_sent_locked(uint64_t n);
  void on_acked_locked(uint64_t upto);
  Timestamp next_timer_locked();
  // What the carrier is told: at once once closed (to drop it), else the
  // next timer.
  void schedule_locked();
  // The reader's wake-up descriptor, made when a link is about to use it;
  // false (errno set) when none can be made.
  bool make_reader_wake_locked();
  void notify_locked(Timestamp now);
  // Wakes every thread waiting for the connection's state to change.
  void wake_waiters_locked();
  std::vector<uint8_t> take_buffer_locked(size_t n);
  void stream_opened_locked(int64_t sid);

  // ngtcp2 and GnuTLS callbacks (user data is the Connection).
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int cb_handshake_completed(ngtcp2_conn* c, void* user);
  static int cb_handshake_confirmed(ngtcp2_conn* c, void* user);
  static int cb_recv_crypto_data(ngtcp2_conn* c, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                                 size_t len, void* user);
  static int cb_recv_stream_data(ngtcp2_conn* c, uint32_t flags, int64_t sid, uint64_t offset, const uint8_t* data,
                                 size_t len, void* user, void* stream_user);
  static int cb_acked_stream_data_offset(ngtcp2_conn* c, int64_t sid, uint64_t offset, uint64_t len, void* user,
                                         void* stream_user);
  static int cb_stream_open(ngtcp2_conn* c, int64_t sid, void* user);
  static int cb_stream_close(ngtcp2_conn* c, uint32_t flags, int64_t sid, uint64_t app_error, void* user,
                             void* stream_user);
  static int cb_stream_reset(ngtcp2_conn* c, int64_t sid, uint64_t final_size, uint64_t app_error, void* user,
                             void* stream_user);
  static int cb_stream_stop_sending(ngtcp2_conn* c, int64_t sid, uint64_t app_error, void* user, void* stream_user);
  static void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);
  static int cb_get_new_connection_id(ngtcp2_conn* c, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int cb_remove_connection_id(ngtcp2_conn* c, const ngtcp2_cid* cid, void* user);
  static int cb_verify_certificate(gnutls_session_t session);
  static void fill_callbacks(ngtcp2_callbacks& cb, bool server);

  Carrier* const carrier_;                 // outlives the connection (it owns it)
  const std::shared_ptr<TlsContext> tls_ctx_;
  const QuicOptions opt_;
  const bool server_;
  std::string host_;                       // opener: the name the certificate must carry

  // Readable (eventfd) when a reader waiting in receive_until() has
  // something to look at; written by whichever thread changed the state.
  // Made only once the connection is to carry a link (opened, or handed
  // out by the listener), so a handshake in progress holds no descriptor;
  // set under mu_ before any reader exists, -1 until then.
  int reader_wake_fd_ = -1;

  std::mutex mu_;                          // guards everything below and every ngtcp2/GnuTLS call
  std::condition_variable cv_;             // data arrived, room freed, state changed
  bool reader_polling_ = false;            // a reader waits in receive_until()
  std::thread::id reader_thread_;          // which one (it needs no wake-up for its own work)
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_connection_close_error refusal_{};  // set by a callback that refuses the peer
  bool refusal_set_ = false;
  bool failed_here_ = false;               // no descriptor was left for the link's reader

  bool handshake_done_ = false;
  bool fed_ = false;                       // a datagram reached ngtcp2
  std::atomic<Progress> progress_{Progress::kInitial};  // written under mu_, read by the endpoint without it
  std::atomic<Timestamp> progressed_at_{0};              // likewise
  bool confirmed_ = false;                 // opener: the listener confirmed the handshake
  int64_t stream_id_ = -1;
  bool ready_taken_ = false;
  Timestamp stream_deadline_ = kNever;     // listener: the stream must open before this
  bool closing_ = false;                   // shutdown(): draining the send queue
  Timestamp close_deadline_ = kNever;
  bool closed_ = false;                    // CONNECTION_CLOSE sent or received, or dropped
  bool peer_ended_ = false;                // the peer ended the stream or closed normally
  bool broken_ = false;                    // reset, stop-sending or a failure
  bool api_closed_ = false;                // shutdown() was called
  bool more_to_send_ = false;              // the last write stopped at its packet budget
  Timestamp last_ts_ = 0;                  // latest time given to ngtcp2
  std::string error_;
  std::string peer_name_;

  // Received stream bytes not yet read; bounded by the stream window.
  std::vector<uint8_t> rx_;
  size_t rx_head_ = 0;
  uint64_t credit_unannounced_ = 0;        // bytes read since read() last had ngtcp2 write

  // Send queue: each write is its own buffer, kept unchanged until the peer
  // acknowledged it, because ngtcp2 resends from our memory.
  ChunkRing chunks_;
  uint64_t front_offset_ = 0;              // stream offset of chunks_.front()
  uint64_t tx_end_ = 0;                    // stream offset after the last queued byte
  uint64_t tx_sent_ = 0;                   // bytes handed to ngtcp2
  uint64_t tx_acked_ = 0;                  // bytes acknowledged
  size_t unsent_index_ = 0;                // chunk holding offset tx_sent_
  size_t unsent_pos_ = 0;                  // position of tx_sent_ in it
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  std::vector<std::vector<uint8_t>> spare_;  // acknowledged buffers kept for reuse
};

}  // namespace zenoh::detail::quic
