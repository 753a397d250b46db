// A client that keeps its TLS session, as clients with a session cache do,
// comes back to a router on quic/ again and again: it offers whatever
// ticket it holds in its ClientHello and keeps any NewSessionTicket the
// router sends. Every visit must link (QUIC handshake, then zenoh's
// INIT/OPEN exchange on the stream), resumed or with a full handshake,
// never refused; under mutual TLS the router sends no ticket, so every
// link's certificate is checked when it connects. A ticket from another
// server, which the router cannot open, gets a full handshake.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zenoh/link/quic_connection.h"
#include "zenoh/link/quic_tls.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/quic_handshake_flood.h"
#include "zenoh/raw_peer.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;
namespace zd = zenoh::detail;
namespace quic = zenoh::detail::quic;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Extension type of pre_shared_key, which carries an offered ticket.
constexpr unsigned kPreSharedKey = 41;

// Whether a ClientHello (its body; a header in front is skipped) offers
// a pre_shared_key.
bool offers_psk(const uint8_t* p, size_t n) {
  if (n >= 4 && p[0] == 1 && ((size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3]) == n - 4) {
    p += 4;
    n -= 4;
  }
  size_t at = 2 + 32;  // legacy_version, random
  auto skip = [&](size_t len_bytes) {
    if (at + len_bytes > n) return false;
    size_t len = 0;
    for (size_t i = 0; i < len_bytes; ++i) len = len << 8 | p[at + i];
    at += len_bytes + len;
    return at <= n;
  };
  if (!skip(1) || !skip(2) || !skip(1)) return false;  // session id, cipher suites, compression
  if (at + 2 > n) return false;
  const size_t end = at + 2 + (size_t{p[at]} << 8 | p[at + 1]);
  at += 2;
  while (at + 4 <= end && end <= n) {
    const unsigned type = unsigned{p[at]} << 8 | p[at + 1];
    if (type == kPreSharedKey) return true;
    at += 2;
    if (!skip(2)) return false;
  }
  return false;
}

// What one visit of the client saw.
struct Visit {
  bool linked = false;   // the router answered its OpenSyn with an OpenAck
  std::string why;       // why not
  bool offered = false;  // its ClientHello offered a ticket
  bool resumed = false;  // the router took it
  int tickets = 0;       // NewSessionTickets the router sent
};

// One connection of the client from 127.0.0.1: a QUIC client on ngtcp2 and
// GnuTLS driven by the calling thread, speaking zenoh batches on its one
// stream.
class Visitor {
 public:
  // `held`: the session to offer (empty: none); replaced by the latest
  // ticket the router sends.
  Visitor(gnutls_certificate_credentials_t cred, std::vector<uint8_t>* held) : held_(held) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    local_ = loopback();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) == 0) {
      socklen_t len = sizeof local_;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
    }
    int rc = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rc < 0) {
      tls_ = nullptr;
    } else {
      rc = gnutls_priority_set_direct(tls_, quic::priority_string(), nullptr);
      if (rc >= 0 && ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) rc = GNUTLS_E_INTERNAL_ERROR;
      if (rc >= 0) rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred);
      gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("zenoh")), 5};
      if (rc >= 0) rc = gnutls_alpn_set_protocols(tls_, &alpn, 1, 0);
      if (rc >= 0 && !held_->empty()) rc = gnutls_session_set_data(tls_, held_->data(), held_->size());
    }
    if (rc < 0) {
      why_ = std::string("cannot set up the TLS session: ") + gnutls_strerror(rc);
      return;
    }
    // The router's certificate is checked against ca1 (no name: it is not
    // what is tested here).
    gnutls_session_set_verify_cert(tls_, nullptr, 0);
    gnutls_session_set_ptr(tls_, &ref_);
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Visitor*>(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST, &Visitor::hook);
  }
  ~Visitor() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (fd_ >= 0) ::close(fd_);
  }
  Visitor(const Visitor&) = delete;
  Visitor& operator=(const Visitor&) = delete;

  // The QUIC handshake with the router at `port`, zenoh's INIT/OPEN
  // exchange as client `id`, then `linger` more of reading what the router
  // sends (a ticket comes right after the handshake, well before the
  // OpenAck), all within `limit`; then it closes.
  Visit run(int port, uint8_t id, milliseconds limit, milliseconds linger) {
    Visit v;
    if (why_.empty() && !start(port)) why_ = "cannot create the QUIC connection";
    const auto deadline = Clock::now() + limit;
    if (why_.empty() && !pump(deadline, [this] { return handshake_done_; }) && why_.empty()) {
      why_ = "no QUIC handshake in time";
    }
    if (why_.empty()) v.resumed = gnutls_session_is_resumed(tls_) != 0;
    if (why_.empty()) v.linked = zenoh_open(id, deadline);
    if (v.linked) {
      // Whatever comes now is read; only a failure counts.
      pump(std::min(deadline, Clock::now() + linger), [] { return false; });
      if (!why_.empty()) v.linked = false;
      close();
    }
    v.why = why_;
    v.offered = offered_;
    v.tickets = tickets_;
    return v;
  }

 private:
  static int hook(gnutls_session_t session, unsigned int type, unsigned, unsigned int incoming,
                  const gnutls_datum_t* msg) {
    auto* self =
        static_cast<Visitor*>(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
    if (type == GNUTLS_HANDSHAKE_CLIENT_HELLO && !incoming && msg) {
      self->offered_ = self->offered_ || offers_psk(msg->data, msg->size);
    } else if (type == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET && incoming) {
      ++self->tickets_;
      gnutls_datum_t data{};
      if (gnutls_session_get_data2(session, &data) >= 0 && data.data) {
        self->held_->assign(data.data, data.data + data.size);
        gnutls_free(data.data);
      }
    }
    return 0;
  }

  bool start(int port) {
    remote_ = loopback(port);
    path_.local.addr = reinterpret_cast<sockaddr*>(&local_);
    path_.local.addrlen = sizeof local_;
    path_.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    path_.remote.addrlen = sizeof remote_;
    ngtcp2_callbacks cb{};
    client_crypto_callbacks(cb);
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<Visitor*>(user)->handshake_done_ = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* c, uint32_t, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                             void* user, void*) {
      auto* self = static_cast<Visitor*>(user);
      self->rx_.Append(data, len);
      ngtcp2_conn_extend_max_stream_offset(c, sid, len);
      ngtcp2_conn_extend_max_offset(c, len);
      return 0;
    };
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = quic::now_ns();
    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_stream_data_bidi_local = 1 << 20;
    tp.initial_max_data = 1 << 20;
    tp.max_idle_timeout = 30 * NGTCP2_SECONDS;
    uint8_t id[2][quic::kCidLength];
    gnutls_rnd(GNUTLS_RND_NONCE, id, sizeof id);
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, id[0], quic::kCidLength);
    ngtcp2_cid_init(&scid, id[1], quic::kCidLength);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, this) != 0) {
      conn_ = nullptr;
      return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return true;
  }

  void fail(int rv) {
    if (!why_.empty()) return;
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    char text[160];
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      std::snprintf(text, sizeof text, "the router closed the connection (error 0x%llx)",
                    static_cast<unsigned long long>(cc.error_code));
    } else {
      std::snprintf(text, sizeof text, "%s (TLS alert %u)", ngtcp2_strerror(rv), ngtcp2_conn_get_tls_alert(conn_));
    }
    why_ = text;
  }

  // Sends what ngtcp2 has to send, stream bytes included.
  bool flush() {
    uint8_t buf[quic::kMaxDatagram];
    for (int i = 0; i < 64; ++i) {
      ngtcp2_vec v{};
      const bool data = stream_ >= 0 && sent_chunks_ < tx_.size();
      if (data) {
        v.base = tx_[sent_chunks_].data() + sent_in_chunk_;
        v.len = tx_[sent_chunks_].size() - sent_in_chunk_;
      }
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize taken = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &path_, &pi, buf, sizeof buf, &taken,
                                                       NGTCP2_WRITE_STREAM_FLAG_NONE, data ? stream_ : -1,
                                                       data ? &v : nullptr, data ? 1 : 0, quic::now_ns());
      if (n < 0) {
        fail(static_cast<int>(n));
        return false;
      }
      if (taken > 0) {
        sent_in_chunk_ += static_cast<size_t>(taken);
        if (sent_in_chunk_ == tx_[sent_chunks_].size()) {
          ++sent_chunks_;
          sent_in_chunk_ = 0;
        }
      }
      if (n == 0) return true;
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
    }
    return true;
  }

  // Drives the connection until `done` or the deadline (false then) or a
  // failure (false, why_ set).
  bool pump(Clock::time_point deadline, const std::function<bool()>& done) {
    uint8_t buf[quic::kReceiveBuffer];
    for (;;) {
      if (!why_.empty()) return false;
      if (done()) return true;
      if (!flush()) return false;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      const quic::Timestamp now = quic::now_ns();
      const quic::Timestamp expiry = ngtcp2_conn_get_expiry(conn_);
      int64_t wait = left;
      if (expiry <= now) {
        wait = 0;
      } else if (expiry != UINT64_MAX) {
        wait = std::min<int64_t>(wait, static_cast<int64_t>((expiry - now) / NGTCP2_MILLISECONDS) + 1);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait)) > 0) {
        for (;;) {
          const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) break;
          ngtcp2_pkt_info pi{};
          const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, buf, static_cast<size_t>(n), quic::now_ns());
          if (rv != 0) {
            fail(rv);
            return false;
          }
        }
      }
      if (ngtcp2_conn_get_expiry(conn_) <= quic::now_ns()) {
        const int rv = ngtcp2_conn_handle_expiry(conn_, quic::now_ns());
        if (rv != 0) {
          fail(rv);
          return false;
        }
      }
    }
  }

  // The next transport message that is no keep-alive, before the deadline.
  bool next_message(zenoh::wire::TransportMessage& msg, std::vector<uint8_t>& hold, Clock::time_point deadline) {
    for (;;) {
      zenoh::wire::Slice batch;
      if (!pump(deadline, [&] { return rx_.Next(batch); })) return false;
      hold.assign(batch.begin(), batch.end());
      zenoh::wire::Reader r(hold.data(), hold.size());
      if (!zenoh::wire::Decode(r, msg)) return false;
      if (!std::holds_alternative<zenoh::wire::KeepAlive>(msg)) return true;
    }
  }

  bool zenoh_open(uint8_t id, Clock::time_point deadline) {
    if (ngtcp2_conn_open_bidi_stream(conn_, &stream_, nullptr) != 0) {
      why_ = "the router allows no stream";
      return false;
    }
    tx_.push_back(init_syn_bytes(zenoh::wire::WhatAmI::kClient, id));
    zenoh::wire::TransportMessage msg;
    std::vector<uint8_t> ack_hold;
    if (!next_message(msg, ack_hold, deadline)) {
      if (why_.empty()) why_ = "no answer to the InitSyn";
      return false;
    }
    const auto* ack = std::get_if<zenoh::wire::InitAck>(&msg);
    if (!ack) {
      why_ = "the answer to the InitSyn is no InitAck";
      return false;
    }
    const std::vector<uint8_t> cookie(ack->cookie.begin(), ack->cookie.end());
    zenoh::wire::OpenSyn open;
    open.lease_ms = 60000;
    open.cookie = zenoh::wire::Slice(cookie);
    tx_.push_back(batch_of(open));
    std::vector<uint8_t> hold;
    if (!next_message(msg, hold, deadline)) {
      if (why_.empty()) why_ = "no answer to the OpenSyn";
      return false;
    }
    if (!std::holds_alternative<zenoh::wire::OpenAck>(msg)) {
      why_ = "the answer to the OpenSyn is no OpenAck";
      return false;
    }
    return true;
  }

  void close() {
    uint8_t buf[quic::kMaxDatagram];
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &path_, &pi, buf, sizeof buf, &cc, quic::now_ns());
    if (n > 0) {
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&remote_), sizeof remote_);
    }
  }

  std::vector<uint8_t>* const held_;
  int fd_ = -1;
  sockaddr_in local_{}, remote_{};
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref ref_{};
  gnutls_session_t tls_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  std::string why_;
  bool handshake_done_ = false;
  bool offered_ = false;
  int tickets_ = 0;
  int64_t stream_ = -1;
  zenoh::wire::BatchReader rx_;
  // Batches to send, kept whole until the connection goes (ngtcp2 resends
  // from them); sent up to sent_chunks_ and sent_in_chunk_.
  std::deque<std::vector<uint8_t>> tx_;
  size_t sent_chunks_ = 0;
  size_t sent_in_chunk_ = 0;
};

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A TLS session over the socket `fd` whose writes raise no SIGPIPE once the
// other end has gone.
void use_socket(gnutls_session_t s, int fd) {
  gnutls_transport_set_int(s, fd);
  gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t ptr, const void* data, size_t size) {
    return ::send(static_cast<int>(reinterpret_cast<intptr_t>(ptr)), data, size, MSG_NOSIGNAL);
  });
}

class QuicResumption : public PkiSuite {
 protected:
  // The client's credentials: trusts ca1, shows "client" when `mtls`.
  static std::shared_ptr<quic::TlsContext> client_credentials(bool mtls) {
    zd::TlsSettings tls = mtls_client();
    tls.enable_mtls = mtls;
    std::string why;
    auto ctx = quic::TlsContext::client(tls, &why);
    EXPECT_TRUE(ctx) << why;
    return ctx;
  }

  // A TLS 1.3 session ticket from another server: GnuTLS over a socket
  // pair, with session tickets on, its key its own. Empty when none came.
  static std::vector<uint8_t> foreign_ticket(gnutls_certificate_credentials_t client_cred) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    Fd server_end{sv[0]}, client_end{sv[1]};
    gnutls_certificate_credentials_t server_cred = nullptr;
    gnutls_certificate_allocate_credentials(&server_cred);
    gnutls_certificate_set_x509_key_file2(server_cred, pki_.pem("named_server").c_str(),
                                          pki_.key("named_server").c_str(), GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_datum_t key{};
    gnutls_session_ticket_key_generate(&key);
    std::thread server([&] {
      gnutls_session_t s = nullptr;
      gnutls_init(&s, GNUTLS_SERVER);
      gnutls_priority_set_direct(s, quic::priority_string(), nullptr);
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, server_cred);
      gnutls_session_ticket_enable_server(s, &key);
      use_socket(s, server_end.fd);
      gnutls_handshake_set_timeout(s, 5000);
      int rc;
      do {
        rc = gnutls_handshake(s);
      } while (rc < 0 && !gnutls_error_is_fatal(rc));
      // Its ticket went with the handshake; this byte comes after it.
      if (rc >= 0) gnutls_record_send(s, "x", 1);
      gnutls_deinit(s);
    });
    std::vector<uint8_t> out;
    gnutls_session_t c = nullptr;
    gnutls_init(&c, GNUTLS_CLIENT);
    gnutls_priority_set_direct(c, quic::priority_string(), nullptr);
    gnutls_credentials_set(c, GNUTLS_CRD_CERTIFICATE, client_cred);
    use_socket(c, client_end.fd);
    gnutls_handshake_set_timeout(c, 5000);
    int rc;
    do {
      rc = gnutls_handshake(c);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    char byte = 0;
    if (rc >= 0) {
      gnutls_record_set_timeout(c, 5000);
      do {
        rc = static_cast<int>(gnutls_record_recv(c, &byte, 1));
      } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
    }
    gnutls_datum_t data{};
    // Without a ticket the session's data is a 4-byte placeholder.
    if (rc == 1 && gnutls_session_get_data2(c, &data) >= 0 && data.data) {
      if (data.size > 4) out.assign(data.data, data.data + data.size);
      gnutls_free(data.data);
    }
    gnutls_deinit(c);
    ::shutdown(client_end.fd, SHUT_RDWR);
    server.join();
    gnutls_free(key.data);
    gnutls_certificate_free_credentials(server_cred);
    return out;
  }

  static std::string router_text(int port, bool mtls) {
    return "{ mode: 'router', listen: { endpoints: ['quic/127.0.0.1:" + std::to_string(port) +
           "'] }, scouting: { multicast: { enabled: false } }, transport: { unicast: { lease: 60000 }, link: { " +
           tls_text(TlsFiles{"ca1", "named_server", "", mtls}) + " } } }";
  }
};

TEST_F(QuicResumption, ClientKeepingItsSessionLinksEveryTimeAndMutualTlsGetsNoTicket) {
  constexpr int kVisits = 5;
  struct Case {
    const char* what;
    bool mtls;             // the router asks for client certificates
    bool foreign_first;    // the client first holds a ticket from another server
  };
  const Case cases[] = {
      {"mutual TLS", true, false},
      {"mutual TLS, ticket from another server", true, true},
      {"server authentication only", false, false},
      {"server authentication only, ticket from another server", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cred = client_credentials(c.mtls);
    ASSERT_TRUE(cred);
    std::vector<uint8_t> held;
    if (c.foreign_first) {
      held = foreign_ticket(cred->credentials());
      ASSERT_FALSE(held.empty()) << "the other server sent no ticket";
    }
    const std::vector<uint8_t> foreign = held;
    const int port = free_port(SOCK_DGRAM);
    auto router = open_session(router_text(port, c.mtls));

    int linked = 0, tickets = 0, resumed = 0;
    for (int i = 0; i < kVisits; ++i) {
      SCOPED_TRACE("visit " + std::to_string(i + 1));
      const bool holds_foreign = !held.empty() && held == foreign;
      const bool holds_own = !held.empty() && !holds_foreign;
      Visitor visitor(cred->credentials(), &held);
      const Visit v =
          visitor.run(port, static_cast<uint8_t>(i + 1), milliseconds(4000 * kSlowBuild), milliseconds(150));
      EXPECT_TRUE(v.linked) << v.why;
      // A ticket it holds is offered (else nothing here tests a comeback),
      // and none when it holds none.
      EXPECT_EQ(v.offered, holds_foreign || holds_own);
      // Another server's ticket cannot resume; one of the router's own may.
      if (!holds_own) {
        EXPECT_FALSE(v.resumed);
      }
      linked += v.linked;
      tickets += v.tickets;
      resumed += v.resumed;
    }
    EXPECT_EQ(linked, kVisits);
    if (c.mtls) {
      // Each link's certificate is checked when it connects.
      EXPECT_EQ(tickets, 0) << "tickets under mutual TLS";
      EXPECT_EQ(resumed, 0);
    }
    std::printf("[ %s ] %d of %d visits linked, %d tickets received, %d resumed\n", c.what, linked, kVisits,
                tickets, resumed);
  }
}

}  // namespace
