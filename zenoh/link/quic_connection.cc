/*
 * Drives one QUIC connection with ngtcp2 and a GnuTLS session, carrying a single bidirectional
 * stream. Two sides meet under the mutex mu_. On the loop side, the Carrier feeds datagrams to
 * on_datagram and timers to on_timer, and sends the datagrams that write_locked produces. On the
 * other side, link threads call read, write_all and shutdown. The static cb_ callbacks run inside
 * ngtcp2 calls that this file makes with mu_ held, which is why they touch state directly.
 * Outgoing bytes wait in chunks_, tracked by front_offset_, tx_sent_, tx_acked_ and tx_end_.
 * Incoming bytes collect in rx_ from rx_head_, and flow-control credit is returned only as read
 * consumes them.
 */
#include "zenoh/link/quic_connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zenoh::detail::quic {

namespace {

// The alert placed in the CONNECTION_CLOSE that refuses a peer whose ALPN choice is not in
// opt_.alpn (see cb_handshake_completed).
constexpr uint8_t kAlertNoApplicationProtocol = 120;
// The most chunks handed to ngtcp2 in one writev call; any further chunks wait for the next
// packet.
constexpr size_t kMaxVectors = 16;
// Acknowledged small buffers are kept for the next writes, so the steady
// stream of small records allocates nothing; large ones are freed.
constexpr size_t kMaxSpareBuffers = 64;
constexpr size_t kMaxSpareCapacity = 4096;
// Made when the stream opens: enough small buffers and queue slots for the
// records sent while acknowledgements are late by tens of milliseconds, so
// a put allocates nothing even then.
constexpr size_t kPreparedBuffers = 48;
constexpr size_t kPreparedCapacity = 256;
// Upper bound on datagrams per write_locked call, whatever ngtcp2's send quantum allows. When the
// bound is hit, more_to_send_ makes the next timer due at once, so sending resumes.
constexpr size_t kMaxPacketsPerWrite = 64;
// A graceful close waits this long at most for the peer to acknowledge the
// last bytes: it should never hold up a session's close for long.
constexpr Timestamp kMaxCloseWait = 200 * NGTCP2_MILLISECONDS;

std::string lib_text(int rv) { return ngtcp2_strerror(rv); }

// Turns a peer's close error into log text. Codes from 0x100 to 0x1ff carry a TLS alert in their
// low byte, which is named through gnutls_alert_get_name. The peer's reason phrase is appended
// only when it is printable ASCII and at most 200 bytes long.
std::string close_text(const ngtcp2_connection_close_error& cc) {
  // A null reason pointer gives an empty string instead of reading reasonlen bytes.
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  std::string text;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "application code " + std::to_string(cc.error_code);
  } else if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    return "idle time-out";
  } else if (cc.error_code >= 0x100 && cc.error_code < 0x200) {
    auto alert = static_cast<gnutls_alert_description_t>(cc.error_code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(cc.error_code));
    text = std::string("TLS alert ") + (name ? name : "?") + " (" + hex + ")";
  } else {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(cc.error_code));
    text = std::string("transport error ") + hex;
  }
  bool printable = std::all_of(reason.begin(), reason.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (!reason.empty() && printable && reason.size() <= 200) text += ": " + reason;
  return text;
}

}  // namespace

// Grows the slot array to n and moves the queued elements, in order, into slots 0 to size_ - 1, so
// head_ can restart at 0. An n no larger than the current slot count does nothing, so the ring
// never shrinks.
void ChunkRing::reserve(size_t n) {
  if (n <= slots_.size()) return;
  std::vector<std::vector<uint8_t>> bigger(n);
  for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
  slots_.swap(bigger);
  head_ = 0;
}

void ChunkRing::push_back(std::vector<uint8_t>&& v) {
  // A full ring doubles its slots, starting from 16; e.g. 16 queued chunks grow the ring to 32
  // slots. The new element goes into the slot after the last one, modulo the slot count.
  if (size_ == slots_.size()) reserve(std::max<size_t>(16, slots_.size() * 2));
  slots_[(head_ + size_) % slots_.size()] = std::move(v);
  ++size_;
}

// Precondition: the ring is not empty. The moved-from slot is left for a later push_back to
// overwrite.
std::vector<uint8_t> ChunkRing::pop_front() {
  std::vector<uint8_t> v = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return v;
}

// Monotonic nanoseconds, the Timestamp unit ngtcp2 works in; changes to the wall clock cannot move
// it back.
Timestamp now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Timestamp>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<Timestamp>(ts.tv_nsec);
}

Connection::Connection(Carrier* carrier, std::shared_ptr<TlsContext> tls, const QuicOptions& opt, bool server)
    : carrier_(carrier),
      tls_ctx_(std::move(tls)),
      opt_(opt),
      server_(server) {
  // The GnuTLS session points to conn_ref_ (set in init_tls). It lets the ngtcp2 crypto helpers
  // and cb_verify_certificate get from a session back to this object and its ngtcp2_conn.
  conn_ref_.get_conn = &Connection::get_conn;
  conn_ref_.user_data = this;
}

// Each resource is released only if it was created, so a Connection abandoned part-way through
// open or accept is destroyed without error.
Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (reader_wake_fd_ >= 0) ::close(reader_wake_fd_);
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

// Server and client differ in their handshake entry points. Only a server receives stream_open,
// because the client opens the stream, and only a client hears handshake_confirmed, so confirmed_
// means something on the client alone. The rest are ngtcp2's stock GnuTLS crypto callbacks plus
// this class's stream, ID and random hooks.
void Connection::fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.stream_open = cb_stream_open;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = cb_handshake_confirmed;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
}

// Creates and configures the GnuTLS session: priorities and credentials from the shared
// TlsContext, ngtcp2's QUIC hooks for the role, the ALPN list and certificate verification. Any
// failure returns false with *why set; a session already created is freed by the destructor.
bool Connection::init_tls(const std::string& host, std::string* why) {
  unsigned int flags = GNUTLS_NO_END_OF_EARLY_DATA;
  // A listener sends no session tickets (nor has a key to seal them): a
  // resumed session shows no certificate, and under mutual TLS each link's
  // client certificate is to be checked when it connects. A ticket a
  // client offers is then ignored, and it gets a full handshake.
  flags |= server_ ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT;
  if (int rc = gnutls_init(&tls_, flags); rc < 0) {
    // A failed gnutls_init leaves nothing to free, and the null keeps the destructor from calling
    // gnutls_deinit.
    tls_ = nullptr;
    if (why) *why = std::string("cannot create a TLS session: ") + gnutls_strerror(rc);
    return false;
  }
  int rc = gnutls_priority_set(tls_, tls_ctx_->priorities());
  if (rc >= 0) {
    rc = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                 : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    // ngtcp2 reports a nonzero int rather than a GnuTLS code, so it is mapped to one that
    // gnutls_strerror can describe.
    if (rc != 0) rc = GNUTLS_E_INTERNAL_ERROR;
  }
  if (rc >= 0) rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tls_ctx_->credentials());
  if (rc < 0) {
    if (why) *why = std::string("cannot set up the TLS session: ") + gnutls_strerror(rc);
    return false;
  }
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (!opt_.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : opt_.alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned int>(p.size())});
    }
    // A server insists that the client offers a protocol from its list and picks by its own order
    // of preference; a client just offers the list.
    unsigned int alpn_flags = server_ ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) : 0;
    if (int r = gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()), alpn_flags);
        r < 0) {
      if (why) *why = std::string("cannot set the ALPN list: ") + gnutls_strerror(r);
      return false;
    }
  }
  if (!server_) {
    host_ = host;
    // SNI carries only DNS names, so an IP literal is sent without one. host_ is kept either way
    // for the certificate check.
    if (!is_ip_literal(host) &&
        gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, host.data(), host.size()) < 0) {
      if (why) *why = "cannot set the server name '" + host + "'";
      return false;
    }
    gnutls_session_set_verify_function(tls_, &Connection::cb_verify_certificate);
  } else if (tls_ctx_->mtls()) {
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(tls_, &Connection::cb_verify_certificate);
  }
  return true;
}

// What ngtcp2 needs to create a connection of either role.
struct Setup {
  ngtcp2_callbacks cb;
  ngtcp2_settings st;
  ngtcp2_transport_params tp;
};

namespace {

// Announces this side's limits to the peer. Only one stream carries data, so the connection-wide
// window equals the stream window. E.g. with a 1 MiB window, the peer may have at most 1 MiB
// unread in flight at either level.
void set_transport_params(ngtcp2_transport_params& tp, const QuicOptions& opt, bool server) {
  ngtcp2_transport_params_default(&tp);
  // The defaults are all zero, which would forbid the peer to send anything.
  tp.initial_max_streams_bidi = server ? 1 : 0;
  tp.initial_max_streams_uni = opt.max_streams_uni;
  tp.initial_max_stream_data_bidi_local = opt.stream_window;
  tp.initial_max_stream_data_bidi_remote = opt.stream_window;
  // Unidirectional streams get a window only when opt.max_streams_uni admits any.
  tp.initial_max_stream_data_uni = opt.max_streams_uni ? opt.stream_window : 0;
  tp.initial_max_data = opt.stream_window;
  tp.max_idle_timeout = opt.idle_timeout_ms * NGTCP2_MILLISECONDS;
  // Zero turns off QUIC DATAGRAM frames, so everything travels on the stream.
  tp.max_datagram_frame_size = 0;
}


// len must not exceed NGTCP2_MAX_CIDLEN, the size of the scratch buffer.
void random_cid(ngtcp2_cid& cid, size_t len) {
  uint8_t data[NGTCP2_MAX_CIDLEN];
  gnutls_rnd(GNUTLS_RND_NONCE, data, len);
  ngtcp2_cid_init(&cid, data, len);
}

}  // namespace

// Builds the callbacks, settings and transport parameters for a new connection of this role.
// Callers may still edit the result, as accept does after a Retry. now must already have gone
// through tick_locked.
Setup Connection::setup_locked(Timestamp now) const {
  Setup s;
  fill_callbacks(s.cb, server_);
  ngtcp2_settings_default(&s.st);
  s.st.initial_ts = now;
  s.st.handshake_timeout = opt_.handshake_timeout_ms * NGTCP2_MILLISECONDS;
  set_transport_params(s.tp, opt_, server_);
  return s;
}

// Client side: creates the connection with random destination and source IDs, then sends the first
// flight at once. The lock is held throughout because write_locked runs callbacks that rely on it.
// A null result leaves the reason in *why.
std::shared_ptr<Connection> Connection::open(Carrier* carrier, std::shared_ptr<TlsContext> tls,
                                             const QuicOptions& opt, const std::string& host, const ngtcp2_path& path,
                                             std::string* why) {
  std::shared_ptr<Connection> c(new Connection(carrier, std::move(tls), opt, false));
  std::lock_guard<std::mutex> lk(c->mu_);
  // Clients get their wake descriptor now, so read can poll the socket from the first byte on;
  // listeners make theirs in take_ready.
  if (!c->make_reader_wake_locked()) {
    if (why) *why = "cannot create an event descriptor: " + std::string(std::strerror(errno));
    return nullptr;
  }
  if (!c->init_tls(host, why)) return nullptr;
  Timestamp now = c->tick_locked(now_ns());
  Setup s = c->setup_locked(now);
  ngtcp2_cid dcid, scid;
  random_cid(dcid, kCidLength);
  random_cid(scid, kCidLength);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &s.cb, &s.st, &s.tp, nullptr,
                                  c.get());
  if (rv != 0) {
    c->conn_ = nullptr;
    if (why) *why = "cannot create a QUIC connection: " + lib_text(rv);
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  // Sends the Initial flight. A failure there closes the connection, and its error becomes the
  // returned reason.
  c->write_locked(now);
  if (c->closed_) {
    if (why) *why = c->error_;
    return nullptr;
  }
  return c;
}

// Server side: builds a connection for a client's first packet hd. original_dcid is non-null when
// the client comes back after a Retry; it carries the ID the client first used. Both the client's
// chosen destination ID and the new local ID are registered with the carrier, so later datagrams
// addressed by either reach this object.
std::shared_ptr<Connection> Connection::accept(Carrier* carrier, std::shared_ptr<TlsContext> tls,
                                               const QuicOptions& opt, const ngtcp2_pkt_hd& hd,
                                               const ngtcp2_path& path, const ngtcp2_cid* original_dcid,
                                               std::string* why) {
  std::shared_ptr<Connection> c(new Connection(carrier, std::move(tls), opt, true));
  std::lock_guard<std::mutex> lk(c->mu_);
  if (!c->init_tls("", why)) return nullptr;
  Setup s = c->setup_locked(c->tick_locked(now_ns()));
  if (original_dcid) {
    // The client checks both IDs against those it used, and the returned
    // token has validated its address (no amplification limit).
    s.tp.original_dcid = *original_dcid;
    s.tp.retry_scid = hd.dcid;
    s.tp.retry_scid_present = 1;
    s.st.token = hd.token;
  } else {
    s.tp.original_dcid = hd.dcid;
  }
  // Each connection gets a fresh stateless reset token, announced to the client in the transport
  // parameters.
  s.tp.stateless_reset_token_present = 1;
  gnutls_rnd(GNUTLS_RND_NONCE, s.tp.stateless_reset_token, sizeof s.tp.stateless_reset_token);
  ngtcp2_cid scid;
  random_cid(scid, kCidLength);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &s.cb, &s.st, &s.tp, nullptr,
                                  c.get());
  if (rv != 0) {
    c->conn_ = nullptr;
    if (why) *why = "cannot create a QUIC connection: " + lib_text(rv);
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  // Until the handshake is done the client keeps addressing the connection
  // by the ID it chose.
  carrier->cid_issued(hd.dcid, c.get());
  carrier->cid_issued(scid, c.get());
  return c;
}

// --- callbacks ----------------------------------------------------------------

int Connection::cb_handshake_completed(ngtcp2_conn*, void* user) {
  // Runs once TLS completes. The negotiated ALPN must be one of opt_.alpn. Otherwise refusal_
  // holds the alert, and fail_locked sends it when ngtcp2 returns the callback failure.
  auto* self = static_cast<Connection*>(user);
  gnutls_datum_t proto{};
  std::string chosen;
  if (gnutls_alpn_get_selected_protocol(self->tls_, &proto) == 0 && proto.data) {
    chosen.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  // GnuTLS lets a client that offers no ALPN at all through; zenoh peers
  // refuse it as they refuse a list with nothing in common.
  if (std::find(self->opt_.alpn.begin(), self->opt_.alpn.end(), chosen) == self->opt_.alpn.end()) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&self->refusal_, kAlertNoApplicationProtocol, nullptr,
                                                                0);
    self->refusal_set_ = true;
    self->set_error_locked(chosen.empty() ? "no application protocol (ALPN) agreed"
                                          : "unexpected application protocol '" + chosen + "'");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Marks the handshake done, timed from last_ts_. progress_ and progressed_at_ are atomics, so
  // they can be read without mu_.
  self->handshake_done_ = true;
  self->progress_.store(Progress::kHandshakeDone, std::memory_order_relaxed);
  self->progressed_at_.store(self->last_ts_, std::memory_order_relaxed);
  self->peer_name_ = peer_common_name(self->tls_);
  return 0;
}

int Connection::cb_recv_crypto_data(ngtcp2_conn* c, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                                    size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Handshake data opened with the keys of our first flight: the client
  // received that flight at its address and is going on.
  if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE && self->progress_.load(std::memory_order_relaxed) == Progress::kInitial) {
    self->progress_.store(Progress::kAnswered, std::memory_order_relaxed);
    self->progressed_at_.store(self->last_ts_, std::memory_order_relaxed);
  }
  return ngtcp2_crypto_recv_crypto_data_cb(c, level, offset, data, len, user);
}

int Connection::cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  static_cast<Connection*>(user)->confirmed_ = true;
  return 0;
}

int Connection::cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                                    size_t len, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  // Bytes on any other stream, such as a unidirectional one a test opened, are dropped.
  if (sid != self->stream_id_) return 0;
  // Flow control keeps the peer within the window; more than that here
  // would mean the accounting broke, so refuse rather than grow.
  if (self->rx_.size() - self->rx_head_ + len > self->opt_.stream_window + kReceiveBuffer) {
    self->set_error_locked("the peer sent past the receive window");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Reclaims consumed space before appending. A fully read buffer is emptied; otherwise the read
  // prefix is erased once it passes 64 KiB and is more than half the buffer. E.g. 200 KiB held
  // with 120 KiB read: 120 × 2 > 200, so 120 KiB are erased and 80 KiB remain.
  if (self->rx_head_ > 0 && self->rx_head_ == self->rx_.size()) {
    self->rx_.clear();
    self->rx_head_ = 0;
  } else if (self->rx_head_ > (1u << 16) && self->rx_head_ * 2 > self->rx_.size()) {
    self->rx_.erase(self->rx_.begin(), self->rx_.begin() + static_cast<std::ptrdiff_t>(self->rx_head_));
    self->rx_head_ = 0;
  }
  self->rx_.insert(self->rx_.end(), data, data + len);
  // After a FIN, read returns 0 once the buffered bytes are drained. The message is kept only if
  // no earlier error was recorded.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    self->peer_ended_ = true;
    self->set_error_locked("the peer ended the stream");
  }
  return 0;
}

int Connection::cb_acked_stream_data_offset(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user,
                                            void*) {
  auto* self = static_cast<Connection*>(user);
  // ngtcp2 reports each acknowledged range. offset + len is the end of that range, passed on as a
  // candidate for the highest acknowledged offset.
  if (sid == self->stream_id_) self->on_acked_locked(offset + len);
  return 0;
}

int Connection::cb_stream_open(ngtcp2_conn* c, int64_t sid, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Unidirectional streams exist only where a test lets a foreign tool open
  // them: their bytes are ignored, and never credited back.
  if (!ngtcp2_is_bidi_stream(sid)) return 0;
  // The stream limits we announce allow exactly one client stream.
  if (self->stream_id_ >= 0 || ngtcp2_conn_is_local_stream(c, sid)) {
    self->set_error_locked("the peer opened an unexpected stream");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Prepares the send buffers, exactly as a client does after opening its stream.
  self->stream_opened_locked(sid);
  return 0;
}

int Connection::cb_stream_close(ngtcp2_conn*, uint32_t, int64_t sid, uint64_t app_error, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  // During a graceful shutdown the stream's close is expected and ignored. Otherwise a close after
  // the peer's FIN is an ordinary end, and any other close marks the link broken, so read returns
  // -1.
  if (sid == self->stream_id_ && !self->closing_) {
    self->broken_ = !self->peer_ended_;
    self->set_error_locked("the stream closed (code " + std::to_string(app_error) + ")");
  }
  return 0;
}

int Connection::cb_stream_reset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t app_error, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  // A reset on the link's stream marks the link broken, as STOP_SENDING does below.
  if (sid == self->stream_id_) {
    self->broken_ = true;
    self->set_error_locked("the peer reset the stream (code " + std::to_string(app_error) + ")");
  }
  return 0;
}

int Connection::cb_stream_stop_sending(ngtcp2_conn*, int64_t sid, uint64_t app_error, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (sid == self->stream_id_) {
    self->broken_ = true;
    self->set_error_locked("the peer stopped reading the stream (code " + std::to_string(app_error) + ")");
  }
  return 0;
}

void Connection::cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

// Each new ID comes with a random stateless reset token. It is registered with the carrier so
// datagrams carrying it are routed here, and cb_remove_connection_id withdraws it when ngtcp2
// retires it.
int Connection::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* self = static_cast<Connection*>(user);
  random_cid(*cid, cidlen);
  gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  self->carrier_->cid_issued(*cid, self);
  return 0;
}

int Connection::cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  static_cast<Connection*>(user)->carrier_->cid_retired(*cid);
  return 0;
}

// Called by GnuTLS while it checks the peer's certificate. The session pointer is conn_ref_, whose
// user_data is this Connection. Only a client whose context enables it checks the host name.
// verify_peer returns an empty string to accept; a nonzero return aborts the handshake, and the
// reason becomes the connection's error.
int Connection::cb_verify_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<Connection*>(ref->user_data);
  bool check_name = !self->server_ && self->tls_ctx_->verify_name();
  std::string reason = verify_peer(session, !self->server_, self->host_, check_name);
  if (reason.empty()) return 0;
  self->set_error_locked((self->server_ ? "client certificate refused: " : "server certificate refused: ") + reason);
  return -1;
}

// --- loop side ----------------------------------------------------------------

void Connection::on_datagram(const ngtcp2_path& path, const uint8_t* data, size_t size, Timestamp now) {
  // ngtcp2 takes an empty datagram for a caller's fault and the connection
  // would end on it; it is the network's.
  if (size == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  // fed_ records that a packet reached this connection; close_locked needs this before a
  // listener's connection may write a close.
  fed_ = true;
  now = tick_locked(now);
  ngtcp2_pkt_info pi{};
  size_t had = rx_.size();
  // Processing may run any of the cb_ callbacks, which append to rx_ or record errors.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, now);
  // The reader wakes while this thread still sends what the packet called
  // for (an acknowledgement): its wake-up is the longer of the two.
  if (rx_.size() != had) wake_waiters_locked();
  if (rv != 0) {
    fail_locked(rv, now);
  } else {
    // After a good packet, three steps follow. The stream is opened or its deadline started, then
    // what ngtcp2 now owes is sent (acknowledgements, handshake data, queued stream bytes). Last,
    // a pending graceful close is finished if its final acknowledgement arrived.
    after_events_locked(now);
    write_locked(now);
    finish_close_if_done_locked(now);
  }
  notify_locked(now);
}

// Runs once the handshake is done. A listener starts a one-time deadline of opt_.stream_wait_ms
// for the client's stream. A client opens its stream here when opt_.open_stream asks for one.
void Connection::after_events_locked(Timestamp now) {
  if (closed_ || !handshake_done_) return;
  if (server_) {
    if (stream_id_ < 0 && stream_deadline_ == kNever) stream_deadline_ = now + opt_.stream_wait_ms * NGTCP2_MILLISECONDS;
    return;
  }
  if (stream_id_ >= 0 || !opt_.open_stream) return;
  // A listener that allows no stream (a datagram-only one) would leave the
  // stream blocked for ever.
  if (ngtcp2_conn_get_streams_bidi_left(conn_) < 1) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    close_locked(cc, now, "the listener allows no stream");
    return;
  }
  int64_t sid = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
  if (rv != 0) {
    fail_locked(rv, now);
    return;
  }
  stream_opened_locked(sid);
}

// Preallocates kPreparedBuffers spare buffers of kPreparedCapacity bytes and room for twice as
// many queued chunks, so early writes reuse memory instead of allocating.
void Connection::stream_opened_locked(int64_t sid) {
  stream_id_ = sid;
  // Only a link needs them: a handshake in progress holds none.
  spare_.reserve(kMaxSpareBuffers);
  chunks_.reserve(2 * kPreparedBuffers);
  while (spare_.size() < kPreparedBuffers) {
    spare_.emplace_back();
    spare_.back().reserve(kPreparedCapacity);
  }
}

// A timer visit from the carrier. The first due deadline wins, in this order: a graceful close
// past its wait, a listener's stream wait, then ngtcp2's own expiry or packets left over from a
// spent write budget.
void Connection::on_timer(Timestamp now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  now = tick_locked(now);
  if (next_timer_locked() > now) {
    // Visited early (its time moved on meanwhile): nothing to wake.
    schedule_locked();
    return;
  }
  if (closing_ && now >= close_deadline_) {
    finish_close_if_done_locked(now);
  } else if (server_ && stream_id_ < 0 && now >= stream_deadline_) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    close_locked(cc, now, "no stream opened within " + std::to_string(opt_.stream_wait_ms) + " ms of the handshake");
  } else if (more_to_send_ || ngtcp2_conn_get_expiry(conn_) <= now) {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    // An idle time-out ends the connection without a close packet, so closed_ is set directly
    // rather than through close_locked.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      closed_ = true;
      broken_ = true;
      set_error_locked("idle time-out: nothing received for " + std::to_string(opt_.idle_timeout_ms) + " ms");
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      close_locked(cc, now, "QUIC handshake timed out");
    } else if (rv != 0) {
      fail_locked(rv, now);
    } else {
      write_locked(now);
    }
  }
  notify_locked(now);
}

Timestamp Connection::next_timer() {
  std::lock_guard<std::mutex> lk(mu_);
  return next_timer_locked();
}

// Returns 0 when a write stopped at its packet budget and must go on now, and kNever when the
// connection is closed. Otherwise it returns the earliest of ngtcp2's expiry and this class's own
// deadlines.
Timestamp Connection::next_timer_locked() {
  if (closed_) return kNever;
  if (more_to_send_) return 0;
  Timestamp t = ngtcp2_conn_get_expiry(conn_);
  if (closing_) t = std::min(t, close_deadline_);
  if (server_ && stream_id_ < 0) t = std::min(t, stream_deadline_);
  return t;
}

bool Connection::finished() {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

// Listener side: returns true exactly once, when the handshake is done and the client's stream is
// open. It also creates the reader's wake descriptor. If that fails, the client is closed and
// failed_here() then reports true.
bool Connection::take_ready() {
  std::lock_guard<std::mutex> lk(mu_);
  if (ready_taken_ || closed_ || !handshake_done_ || stream_id_ < 0) return false;
  if (!make_reader_wake_locked()) {
    // Refused as a client the listener has no room for: half a link, its
    // reader unable to wait on the socket, would be worse.
    failed_here_ = true;
    const std::string err = std::strerror(errno);
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    close_locked(cc, tick_locked(now_ns()), "no descriptor left for its link: " + err);
    schedule_locked();
    return false;
  }
  ready_taken_ = true;
  return true;
}

bool Connection::failed_here() {
  std::lock_guard<std::mutex> lk(mu_);
  return failed_here_;
}

bool Connection::make_reader_wake_locked() {
  if (reader_wake_fd_ < 0) reader_wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return reader_wake_fd_ >= 0;
}

// A closed connection asks to be visited at time 0, that is, straight away.
void Connection::schedule_locked() { carrier_->schedule(this, closed_ ? 0 : next_timer_locked()); }

void Connection::abort(const std::string& why) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
  close_locked(cc, tick_locked(now_ns()), why);
  wake_waiters_locked();
  schedule_locked();
}

// The lock is released before abort because abort takes mu_ itself and std::mutex is not
// recursive.
void Connection::abort_if_handshaking(const std::string& why) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (handshake_done_) return;
  }
  abort(why);
}

bool Connection::closing() {
  std::lock_guard<std::mutex> lk(mu_);
  return closing_ && !closed_;
}

// Returns max(now, last_ts_) and stores it; e.g. with last_ts_ at 1005 and now at 1000, the result
// is 1005.
Timestamp Connection::tick_locked(Timestamp now) {
  // Threads read the clock before they take the lock, so their times can
  // arrive out of order; ngtcp2 needs them never to go back.
  if (now < last_ts_) now = last_ts_;
  last_ts_ = now;
  return now;
}

// Only the first reason is kept, so the cause outlasts the follow-on errors that a failure
// triggers.
void Connection::set_error_locked(const std::string& why) {
  if (error_.empty()) error_ = why;
}

// Maps an ngtcp2 error to the end of the connection. DRAINING means the peer sent a close, so
// nothing is sent back, and DROP_CONN and RETRY end it silently. Any other code sends a
// CONNECTION_CLOSE carrying the stored ALPN refusal, the TLS alert behind a crypto failure, or the
// library error.
void Connection::fail_locked(int rv, Timestamp now) {
  if (rv == NGTCP2_ERR_DRAINING) {
    // The peer closed the connection; answer nothing.
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    closed_ = true;
    // An opener counts as connected only once the listener confirmed the
    // handshake: a refused client certificate arrives after its own end.
    bool established = server_ ? handshake_done_ : confirmed_;
    // Only application code 0 after an established handshake is a clean end, and read then returns
    // 0. Any other close, or a close during the handshake, makes read return -1.
    bool normal = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && cc.error_code == 0;
    if (normal && established) {
      peer_ended_ = true;
    } else {
      broken_ = true;
    }
    set_error_locked((established ? "the peer closed the connection: " : "refused by the peer: ") + close_text(cc));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    closed_ = true;
    broken_ = true;
    set_error_locked("dropped: " + lib_text(rv));
    return;
  }
  ngtcp2_connection_close_error cc;
  if (refusal_set_) {
    cc = refusal_;
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
  }
  std::string why = "QUIC failure: " + lib_text(rv);
  if (rv == NGTCP2_ERR_CRYPTO) why = "TLS handshake failed: " + close_text(cc);
  close_locked(cc, now, why);
}

// Records the reason, marks the connection closed and sends one CONNECTION_CLOSE datagram, unless
// ngtcp2 is already closing or draining. broken_ is left as it is when shutdown started the close.
void Connection::close_locked(const ngtcp2_connection_close_error& ccerr, Timestamp now, const std::string& why) {
  if (closed_) return;
  set_error_locked(why);
  closed_ = true;
  if (!api_closed_) broken_ = true;
  // A listener's connection closed before its client's first packet reached
  // it (the listener closed meanwhile) has no keys to write with, and ngtcp2
  // asserts on it: there is nobody to tell anyway.
  if (server_ && !fed_) return;
  if (ngtcp2_conn_is_in_draining_period(conn_) || ngtcp2_conn_is_in_closing_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint8_t buf[kMaxDatagram];
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now);
  if (n > 0) carrier_->send_datagram(ps.path, buf, static_cast<size_t>(n));
}

void Connection::finish_close_if_done_locked(Timestamp now) {
  if (!closing_ || closed_) return;
  // A graceful close ends once the FIN has been sent and every byte up to tx_end_ is acknowledged,
  // or once close_deadline_ has passed, whichever comes first.
  if ((fin_sent_ && tx_acked_ == tx_end_) || now >= close_deadline_) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    close_locked(cc, now, "closed");
  }
}

void Connection::notify_locked(Timestamp) {
  wake_waiters_locked();
  schedule_locked();
}

// Wakes the threads waiting on cv_. A reader polling the socket is also woken through its eventfd,
// unless the calling thread is that reader itself, which needs no wake-up.
void Connection::wake_waiters_locked() {
  cv_.notify_all();
  if (reader_polling_ && reader_wake_fd_ >= 0 && std::this_thread::get_id() != reader_thread_) {
    uint64_t one = 1;
    ssize_t n = ::write(reader_wake_fd_, &one, sizeof one);
    (void)n;
  }
}

// --- sending ------------------------------------------------------------------

size_t Connection::unsent_vectors_locked(ngtcp2_vec* vec, size_t max, uint64_t* total) {
  // Builds iovecs over the unsent bytes, starting mid-chunk at unsent_pos_. E.g. chunks of 100 and
  // 50 bytes, with unsent_index_ 0 and unsent_pos_ 30, give lengths 70 and 50 and a *total of 120.
  size_t n = 0;
  *total = 0;
  size_t pos = unsent_pos_;
  for (size_t i = unsent_index_; i < chunks_.size() && n < max; ++i) {
    const std::vector<uint8_t>& c = chunks_[i];
    vec[n].base = const_cast<uint8_t*>(c.data() + pos);
    vec[n].len = c.size() - pos;
    *total += vec[n].len;
    ++n;
    pos = 0;
  }
  return n;
}

// Advances the unsent position by the n bytes ngtcp2 took. Continuing the example, 90 bytes use up
// the first chunk's 70 and leave unsent_index_ 1 and unsent_pos_ 20.
void Connection::account_sent_locked(uint64_t n) {
  tx_sent_ += n;
  while (n > 0 && unsent_index_ < chunks_.size()) {
    size_t left = chunks_[unsent_index_].size() - unsent_pos_;
    if (n < left) {
      unsent_pos_ += static_cast<size_t>(n);
      return;
    }
    n -= left;
    ++unsent_index_;
    unsent_pos_ = 0;
  }
}

// Frees the chunks whose bytes are all acknowledged. tx_acked_ never passes tx_sent_, and only
// chunks before unsent_index_ (already fully given to ngtcp2) are popped, which keeps
// unsent_index_ valid. front_offset_ stays the stream offset of chunks_[0], and small buffers go
// back to spare_.
void Connection::on_acked_locked(uint64_t upto) {
  if (upto > tx_acked_) tx_acked_ = std::min(upto, tx_sent_);
  while (!chunks_.empty() && unsent_index_ > 0 && front_offset_ + chunks_.front().size() <= tx_acked_) {
    front_offset_ += chunks_.front().size();
    std::vector<uint8_t> done = chunks_.pop_front();
    if (spare_.size() < kMaxSpareBuffers && done.capacity() <= kMaxSpareCapacity) spare_.push_back(std::move(done));
    --unsent_index_;
  }
}

// Produces packets until ngtcp2 has nothing more to send or the budget is spent. Each call offers
// the unsent stream bytes, with FIN when they end the stream.
void Connection::write_locked(Timestamp now) {
  if (closed_ || !conn_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint8_t buf[kMaxDatagram];
  size_t max_payload = std::max<size_t>(1, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  // The budget is the send quantum divided by the path's payload size, clamped to 1 to
  // kMaxPacketsPerWrite; e.g. a 12000-byte quantum over 1200-byte payloads allows 10 packets.
  size_t budget = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_payload, 1, kMaxPacketsPerWrite);
  bool stream_blocked = false;
  size_t packets = 0;
  more_to_send_ = false;
  while (packets < budget) {
    ngtcp2_vec vec[kMaxVectors];
    size_t nvec = 0;
    uint64_t pending = 0;
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream_id_ >= 0 && !stream_blocked && !fin_sent_) {
      nvec = unsent_vectors_locked(vec, kMaxVectors, &pending);
      // FIN goes with the last queued bytes only when all the remaining data is offered in this
      // call, and fin_sent_ is set only if ngtcp2 took all of it.
      bool ends = fin_queued_ && tx_sent_ + pending == tx_end_;
      if (ends) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      if (pending > 0 || ends) sid = stream_id_;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &accepted, flags, sid,
                                               nvec ? vec : nullptr, nvec, now);
    if (accepted >= 0 && sid >= 0) {
      account_sent_locked(static_cast<uint64_t>(accepted));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(accepted) == pending) fin_sent_ = true;
    }
    // The packet still has room, so the loop goes on to coalesce further frames into it.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // Flow control or a shut stream stops stream data for the rest of this call, but the loop goes
    // on, so acknowledgements and other control frames still leave.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      stream_blocked = true;
      continue;
    }
    if (n < 0) {
      fail_locked(static_cast<int>(n), now);
      return;
    }
    if (n == 0) break;
    carrier_->send_datagram(ps.path, buf, static_cast<size_t>(n));
    ++packets;
  }
  // A spent budget means ngtcp2 may have more to send; next_timer_locked then returns 0, so the
  // carrier calls back at once.
  more_to_send_ = packets == budget;
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

// Reuses a spare buffer with enough capacity, searching from the most recent one and removing it
// by swapping in the last. Otherwise it allocates at least 256 bytes, so small records land in
// buffers that can be reused.
std::vector<uint8_t> Connection::take_buffer_locked(size_t n) {
  for (size_t i = spare_.size(); i-- > 0;) {
    if (spare_[i].capacity() >= n) {
      std::vector<uint8_t> b = std::move(spare_[i]);
      spare_[i] = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  std::vector<uint8_t> b;
  b.reserve(std::max<size_t>(n, 256));
  return b;
}

// --- link side ----------------------------------------------------------------

bool Connection::wait_open(Timestamp deadline, const std::atomic<bool>* cancel, std::string* why) {
  // Client side: blocks until the handshake is confirmed and the stream is open (or none is
  // wanted), and fails on close, cancel or the deadline. The 100 ms cap on each wait means *cancel
  // is noticed within that time even if nothing signals cv_.
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (closed_) {
      if (why) *why = error_.empty() ? "the connection closed" : error_;
      return false;
    }
    if (confirmed_ && (stream_id_ >= 0 || !opt_.open_stream)) return true;
    if (cancel && cancel->load(std::memory_order_acquire)) {
      if (why) *why = "cancelled";
      return false;
    }
    Timestamp now = now_ns();
    if (now >= deadline) {
      if (why) *why = "QUIC handshake timed out";
      return false;
    }
    Timestamp wait = std::min<Timestamp>(deadline - now, 100 * NGTCP2_MILLISECONDS);
    cv_.wait_for(lk, std::chrono::nanoseconds(wait));
  }
}

// Returns the number of bytes read; 0 when the peer ended the stream or closed cleanly; -1 after
// shutdown or on a broken link; -2 on time-out. A negative timeout_ms waits without limit. Once
// the socket path gives up (receive_until returns false), the thread waits on cv_ for the loop to
// deliver instead.
ssize_t Connection::read(uint8_t* buf, size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  auto ready = [&] { return api_closed_ || rx_head_ < rx_.size() || peer_ended_ || broken_ || closed_; };
  const Timestamp deadline =
      timeout_ms < 0 ? kNever : now_ns() + static_cast<Timestamp>(timeout_ms) * NGTCP2_MILLISECONDS;
  bool on_socket = reader_wake_fd_ >= 0;
  // This thread receives the datagrams itself while it waits: the data
  // then needs no second thread to wake up before it reaches the caller.
  while (on_socket && !ready()) {
    if (now_ns() >= deadline) return -2;
    reader_polling_ = true;
    reader_thread_ = std::this_thread::get_id();
    lk.unlock();
    // mu_ is released while polling, so the loop and writers can proceed; wake_waiters_locked
    // interrupts the poll through reader_wake_fd_.
    on_socket = carrier_->receive_until(reader_wake_fd_, deadline);
    lk.lock();
    reader_polling_ = false;
  }
  if (timeout_ms < 0) {
    cv_.wait(lk, ready);
  } else if (!ready()) {
    Timestamp now = now_ns();
    if (now >= deadline || !cv_.wait_for(lk, std::chrono::nanoseconds(deadline - now), ready)) return -2;
  }
  // api_closed_ is checked first, so even bytes already buffered are not returned after shutdown.
  if (api_closed_) return -1;
  size_t avail = rx_.size() - rx_head_;
  if (avail > 0 && n > 0) {
    size_t k = std::min(avail, n);
    std::memcpy(buf, rx_.data() + rx_head_, k);
    rx_head_ += k;
    if (rx_head_ == rx_.size()) {
      rx_.clear();
      rx_head_ = 0;
    }
    if (!closed_) {
      // Give the peer its credit back only now that the bytes left us.
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, k);
      ngtcp2_conn_extend_max_offset(conn_, k);
      // ngtcp2 announces new credit once a good part of the window was
      // used; until then there is nothing to send, and the reader returns
      // its bytes at once (acknowledgements go out from the loop).
      credit_unannounced_ += k;
      // Credit is announced once a quarter of the window has been read; e.g. a 1 MiB window sends
      // an update after 256 KiB have been consumed.
      if (credit_unannounced_ >= opt_.stream_window / 4) {
        credit_unannounced_ = 0;
        Timestamp now = tick_locked(now_ns());
        write_locked(now);
        schedule_locked();
      }
    }
    return static_cast<ssize_t>(k);
  }
  if (broken_) return -1;
  return 0;  // the peer ended the stream or closed normally
}

// Queues a copy of buf on the stream and sends what flow control allows. It waits while the
// unacknowledged queue is nonempty and adding n would pass opt_.send_limit; an empty queue accepts
// any n, so an oversized write does not wait for ever. E.g. with a limit of 1 MiB, 900 KiB queued
// and n at 200 KiB, it waits until acknowledgements bring the queue down to 824 KiB or less.
bool Connection::write_all(const uint8_t* buf, size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  auto blocked = [&] { return tx_end_ - front_offset_ > 0 && tx_end_ - front_offset_ + n > opt_.send_limit; };
  while (!api_closed_ && !closed_ && !broken_ && blocked()) cv_.wait(lk);
  // A write after shutdown, after a failure, after the FIN was queued or before the stream exists
  // is refused.
  if (api_closed_ || closed_ || broken_ || fin_queued_ || stream_id_ < 0) return false;
  if (n == 0) return true;
  std::vector<uint8_t> chunk = take_buffer_locked(n);
  chunk.assign(buf, buf + n);
  chunks_.push_back(std::move(chunk));
  tx_end_ += n;
  Timestamp now = tick_locked(now_ns());
  write_locked(now);
  schedule_locked();
  // true means the bytes were queued, not that they were delivered; false means sending them
  // closed the connection.
  return !closed_;
}

// Non-blocking form of write_all: returns 0 when the bytes would pass the send limit, -1 when the
// link takes nothing more, and n otherwise.
ssize_t Connection::try_write(const uint8_t* buf, size_t n) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (api_closed_ || closed_ || broken_ || fin_queued_ || stream_id_ < 0) return -1;
    uint64_t queued = tx_end_ - front_offset_;
    if (queued > 0 && queued + n > opt_.send_limit) return 0;
  }
  return write_all(buf, n) ? static_cast<ssize_t>(n) : -1;
}

void Connection::shutdown() {
  std::lock_guard<std::mutex> lk(mu_);
  if (api_closed_) return;
  api_closed_ = true;
  Timestamp now = tick_locked(now_ns());
  if (!closed_) {
    // A connection with no stream, an unfinished handshake or a broken link gets an immediate
    // CONNECTION_CLOSE; a healthy one ends gracefully.
    if (stream_id_ < 0 || !handshake_done_ || broken_) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
      close_locked(cc, now, "closed");
    } else {
      // Send what is queued with the stream's end, then close once the peer
      // acknowledged it (or after a few probe times).
      closing_ = true;
      fin_queued_ = true;
      // E.g. a PTO of 30 ms waits up to 90 ms, and a slow path is capped at kMaxCloseWait.
      Timestamp wait = std::min<Timestamp>(3 * ngtcp2_conn_get_pto(conn_), kMaxCloseWait);
      close_deadline_ = now + wait;
      write_locked(now);
      finish_close_if_done_locked(now);
    }
  }
  notify_locked(now);
}

std::string Connection::error() {
  std::lock_guard<std::mutex> lk(mu_);
  return error_;
}

std::string Connection::peer_name() {
  std::lock_guard<std::mutex> lk(mu_);
  return peer_name_;
}

// Empty when no TLS session exists or no protocol was negotiated.
std::string Connection::alpn() {
  std::lock_guard<std::mutex> lk(mu_);
  gnutls_datum_t proto{};
  if (!tls_ || gnutls_alpn_get_selected_protocol(tls_, &proto) != 0 || !proto.data) return "";
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace zenoh::detail::quic
