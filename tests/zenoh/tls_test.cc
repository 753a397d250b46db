// tls/ links with certificates made for the test by the openssl command:
// mutual TLS is accepted; a client without a certificate, a client or server
// from another authority, and a server whose certificate names another host
// are refused, and a client refused by the router is told why.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "zenoh/link/link.h"
#include "zenoh/memory_tls_client.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

class ZenohTls : public PkiSuite {
 protected:
  static std::string listener_text(int port, const std::string& cert, const std::string& mode = "peer") {
    return "{ mode: '" + mode + "', listen: { endpoints: ['" + endpoint(port, "tls") + "'] }, transport: { link: { " +
           tls_text(TlsFiles{"ca1", cert, "", true}) + " } } }";
  }

  struct Client {
    std::string ca = "ca1";
    std::string cert = "client";  // empty: no certificate
    bool verify_name = true;
    int timeout_ms = 3000;        // refused cases use a short one
  };
  static std::string client_text(int port, const Client& c) {
    return "{ mode: 'client', connect: { endpoints: ['" + endpoint(port, "tls") + "'], timeout_ms: " +
           std::to_string(c.timeout_ms) +
           ", retry: { period_init_ms: 100, period_max_ms: 200 } }, transport: { unicast: { open_timeout: 1000 }, "
           "link: { " + tls_text(TlsFiles{c.ca, "", c.cert, false, c.verify_name ? "true" : "false"}) + " } } }";
  }
  // A tls/ listener on `port` with the server's certificate, asking none of
  // its clients.
  std::unique_ptr<zenoh::detail::Listener> tls_listener(int port, std::string* why) const {
    zenoh::detail::Locator where;
    if (!zenoh::detail::Locator::parse(endpoint(port, "tls"), &where, why)) return nullptr;
    zenoh::detail::TlsSettings server_tls;
    server_tls.listen_certificate = file("server.pem");
    server_tls.listen_private_key = file("server.key");
    return zenoh::detail::Listener::open(where, server_tls, why);
  }
};

TEST_F(ZenohTls, MutualTlsCarriesDataBothWays) {
  int port = free_port();
  auto server = zenoh::Session::open(zenoh::Config::from_str(listener_text(port, "server")));
  std::atomic<int> got{0};
  auto sub = server.declare_subscriber(
      zenoh::KeyExpr("test/tls"), [&](const zenoh::Sample& s) { got += s.get_payload().as_string() == "sealed"; },
      zenoh::closures::none);
  zenoh::Session::QueryableOptions qo;
  qo.complete = true;
  auto q = server.declare_queryable(
      zenoh::KeyExpr("test/tls/rpc"), [](const zenoh::Query& query) {
        query.reply(zenoh::KeyExpr("test/tls/rpc"), zenoh::Bytes("over tls"));
      },
      zenoh::closures::none, std::move(qo));

  auto client = zenoh::Session::open(zenoh::Config::from_str(client_text(port, Client{})));
  ASSERT_TRUE(wait_for(
      [&] {
        client.put(zenoh::KeyExpr("test/tls"), zenoh::Bytes("sealed"));
        return got.load() > 0;
      },
      3000));
  std::atomic<int> replies{0};
  std::atomic<bool> done{false};
  client.get(
      zenoh::KeyExpr("test/tls/rpc"), "",
      [&](const zenoh::Reply& r) { replies += r.is_ok() && r.get_ok().get_payload().as_string() == "over tls"; },
      [&] { done = true; });
  ASSERT_TRUE(wait_for([&] { return done.load(); }, 3000));
  EXPECT_EQ(replies.load(), 1);
}

// A client that keeps its TLS session and offers it when it comes back, as
// clients with a session cache do, links each time: under mutual TLS the
// router sends no session to resume, so each comeback is a full handshake
// that checks the client's certificate again; without it, the client
// resumes.
TEST_F(ZenohTls, AClientThatKeepsItsSessionLinksEachTimeItComesBack) {
  struct Case {
    const char* what;
    bool mtls;
    int resumed;         // of the 4 comebacks
    bool names = false;  // it names the authority it knows in its hellos
  };
  const Case cases[] = {
      {"mutual TLS: a full handshake each time", true, 0},
      {"no certificate asked: resumed", false, 4},
      {"no certificate asked, the client naming its authority: resumed", false, 4, true},
  };
  uint8_t id = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = free_port();
    auto router = open_session("{ mode: 'router', listen: { endpoints: ['" + endpoint(port, "tls") +
                               "'] }, transport: { link: { " + tls_text(TlsFiles{"ca1", "server", "", c.mtls}) +
                               " } } }");
    SSL_SESSION* kept = nullptr;
    int linked = 0, resumed = 0, with_ticket = 0;
    for (int round = 0; round < 5; ++round) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs * kSlowBuild);
      MemoryTlsClient client(pki_);
      if (c.names) {
        ASSERT_TRUE(client.name_authority(pki_));
      }
      if (kept) {
        ASSERT_TRUE(client.offer(kept));
      }
      std::string why;
      const std::string source = "127.0.20." + std::to_string(++id);
      const bool ok = client.handshake(source.c_str(), port, deadline, why) && client.open(id, deadline, why);
      EXPECT_TRUE(ok) << "round " << round << ": " << why;
      linked += ok;
      resumed += client.resumed();
      // With the tickets the router sent, read before its answers.
      if (SSL_SESSION* s = client.session()) {
        with_ticket += SSL_SESSION_has_ticket(s);
        SSL_SESSION_free(kept);
        kept = s;
      }
    }
    SSL_SESSION_free(kept);
    EXPECT_EQ(linked, 5);
    EXPECT_EQ(resumed, c.resumed);
    EXPECT_EQ(with_ticket, c.mtls ? 0 : 5);
  }
}

TEST_F(ZenohTls, UnauthenticatedOrMisnamedPeersAreRefused) {
  struct Case {
    const char* what;
    std::string server_cert;
    Client client;
  };
  const Case cases[] = {
      {"client without a certificate", "server", Client{"ca1", "", true, 800}},
      {"client certificate from another authority", "server", Client{"ca1", "foreign_client", true, 800}},
      {"server certificate from another authority", "foreign_server", Client{"ca1", "client", true, 800}},
      {"server certificate naming another host", "other_name", Client{"ca1", "client", true, 800}},
  };
  for (const Case& c : cases) {
    int port = free_port();
    auto server = zenoh::Session::open(zenoh::Config::from_str(listener_text(port, c.server_cert)));
    try {
      zenoh::Session::open(zenoh::Config::from_str(client_text(port, c.client)));
      ADD_FAILURE() << c.what << ": the session opened";
    } catch (const zenoh::ZException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to open session", 0), 0u) << c.what << ": " << e.what();
    }
    EXPECT_EQ(zenoh::detail::session_link_count(server), 0u) << c.what;
  }
}

// A router's verdicts on a client's certificate, which TLS 1.3 tells the
// client only after its own handshake is over.
struct Refusal {
  const char* what;
  std::string cert;   // the client's ("" for none)
  int reason;         // the OpenSSL reason the router's alert arrives as
  const char* words;  // how the client names the refusal
};
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"no certificate", "", SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED, "certificate required (TLS alert 116)"},
      {"another authority's certificate", "foreign_client", SSL_R_TLSV1_ALERT_UNKNOWN_CA,
       "unknown certificate authority (TLS alert 48)"},
      {"an expired certificate", "expired_client", SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED,
       "certificate expired (TLS alert 45)"},
  };
  return cases;
}

// The error of a client session the router refused names the refusal, after
// the text callers already match on.
TEST_F(ZenohTls, RefusedClientSessionSaysWhy) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.what);
    const int port = free_port();
    auto router = open_session(listener_text(port, "server", "router"));
    // Time enough for a sanitized build on a busy machine to meet the
    // refusal: the same words, whenever it comes.
    const int open_ms = 2000 * kSlowBuild;
    try {
      open_session(client_text(port, Client{"ca1", r.cert, true, open_ms}));
      ADD_FAILURE() << "the session opened";
    } catch (const zenoh::ZException& e) {
      const std::string said = e.what();
      EXPECT_EQ(said.rfind("Failed to open session: no endpoint could be reached within " + std::to_string(open_ms) +
                               " ms (",
                           0),
                0u)
          << said;
      EXPECT_NE(said.find(endpoint(port, "tls") + ": handshake failed: the router refused our certificate: " +
                          r.words + ")"),
                std::string::npos)
          << said;
    }
  }
}

// SIGPIPE held back on this thread while it lives: OpenSSL's socket BIO
// writes with write(2), and a write to a reset connection must fail, not
// end the test program. One left pending is taken before it goes.
class NoSigpipeOnThisThread {
 public:
  NoSigpipeOnThisThread() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~NoSigpipeOnThisThread() {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t pipe_, before_;
};

// What a raw client the router refuses meets after its handshake.
enum class RawOutcome { kAlert, kWriteReset, kReadReset, kOther, kNotConnected };

// One raw client from `source` (a loopback address) to the router at
// `port`: connects, completes its TLS handshake, writes a few bytes as a
// zenoh client writes its InitSyn, then reads. kAlert when the write went
// out and the read reported `reason`; *detail says what else happened, and
// *read_alert whether the read reported `reason`, after a failed write too.
RawOutcome refused_try(SSL_CTX* ctx, int port, uint32_t source, int reason, std::string* detail,
                       bool* read_alert) {
  const auto tls_text = [](int err, int sys_errno) {
    char text[256];
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    return "SSL error " + std::to_string(err) + ", " + text + ", errno " + std::strerror(sys_errno);
  };
  const auto is_reset = [](int err, int sys_errno) {
    return err == SSL_ERROR_SYSCALL && (sys_errno == ECONNRESET || sys_errno == EPIPE);
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = loopback(0);
  from.sin_addr.s_addr = htonl(source);
  const sockaddr_in to = loopback(port);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ERR_clear_error();
  RawOutcome outcome = RawOutcome::kAlert;
  *read_alert = false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    *detail = std::string("no connection: ") + std::strerror(errno);
    outcome = RawOutcome::kNotConnected;
  } else if (const int ret = SSL_connect(ssl); ret != 1) {
    *detail = "no TLS session: " + tls_text(SSL_get_error(ssl, ret), errno);
    outcome = RawOutcome::kNotConnected;
  } else {
    const char first[] = "a first message";
    size_t put = 0;
    ERR_clear_error();
    if (const int wret = SSL_write_ex(ssl, first, sizeof first, &put); wret != 1) {
      const int sys_errno = errno;
      const int err = SSL_get_error(ssl, wret);
      *detail = "write: " + tls_text(err, sys_errno);
      outcome = is_reset(err, sys_errno) ? RawOutcome::kWriteReset : RawOutcome::kOther;
    }
    // Read even after a failed write: how often the alert is still there.
    ERR_clear_error();
    char buf[256];
    size_t got = 0;
    const int rret = SSL_read_ex(ssl, buf, sizeof buf, &got);
    const int sys_errno = errno;
    const int err = rret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rret);
    *read_alert = err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == reason;
    if (outcome == RawOutcome::kAlert && !*read_alert) {
      *detail = "read: " + tls_text(err, sys_errno);
      outcome = is_reset(err, sys_errno) ? RawOutcome::kReadReset : RawOutcome::kOther;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return outcome;
}

// A refused client that completed its handshake and writes a few bytes, as
// a zenoh client writes its InitSyn, has its write go out and reads the
// router's alert: in every try, never a reset in its place (which leaves a
// client unable to say why it was refused).
TEST_F(ZenohTls, RefusedClientReadsTheAlertNotAReset) {
  constexpr int kTries = 20;
  const int port = free_port();
  auto router = open_session(listener_text(port, "server", "router"));
  NoSigpipeOnThisThread no_sigpipe;
  // Each try from a loopback address of its own: the router lets one
  // address start only so many connections at once.
  uint32_t source = INADDR_LOOPBACK + 1;
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.what);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, file("ca1.pem").c_str(), nullptr), 1);
    if (!r.cert.empty()) {
      ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, file(r.cert + ".pem").c_str()), 1);
      ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, file(r.cert + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    }
    int counts[5] = {};
    int read_alerts = 0;
    std::string last;  // what the last try that did not read the alert met
    for (int i = 0; i < kTries; ++i) {
      std::string detail;
      bool read_alert = false;
      const RawOutcome o = refused_try(ctx, port, ++source, r.reason, &detail, &read_alert);
      ++counts[static_cast<int>(o)];
      read_alerts += read_alert;
      if (o != RawOutcome::kAlert) last = detail;
    }
    SSL_CTX_free(ctx);
    std::printf(
        "[ refused ] %s: %d of %d tries read the alert; writes that met a reset %d, reads that met a reset %d, "
        "something else %d, not connected %d; reads that found the alert, after a failed write too, %d\n",
        r.what, counts[0], kTries, counts[1], counts[2], counts[3], counts[4], read_alerts);
    EXPECT_EQ(counts[0], kTries) << "last: " << last;
  }
}

// A refused client's link keeps the router's alert as why it failed,
// whether its first write meets the reset that follows the alert (the
// alert then known as the write fails) or goes out and the read fails.
TEST_F(ZenohTls, RefusedLinkKeepsTheAlertOverTheReset) {
  using namespace zenoh::detail;
  const int port = free_port();
  auto router = open_session(listener_text(port, "server", "router"));
  Locator where;
  ASSERT_TRUE(Locator::parse(endpoint(port, "tls"), &where, nullptr));
  int write_failed = 0, tries = 0;
  for (const Refusal& r : refusals()) {
    for (const bool after_verdict : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (after_verdict ? ", writing after the verdict" : ", writing at once"));
      TlsSettings tls;
      tls.root_ca_certificate = file("ca1.pem");
      if (!r.cert.empty()) {
        tls.enable_mtls = true;
        tls.connect_certificate = file(r.cert + ".pem");
        tls.connect_private_key = file(r.cert + ".key");
      }
      std::string why;
      auto link = connect_link(where, tls, 5000, &why);
      ASSERT_TRUE(link) << why;
      // Time for the router's alert and reset to come, so that the write
      // meets the reset; the read that follows finds the alert either way.
      if (after_verdict) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const uint8_t init[40] = {};
      ++tries;
      if (!link->write_all(init, sizeof init)) {
        // Known at once, as the handshake gives up without reading.
        ++write_failed;
        EXPECT_EQ(link->failure().text, r.words) << "after the failed write";
      }
      uint8_t buf[64];
      ssize_t got = 0;
      for (int i = 0; i < 50 && (got = link->read_some(buf, sizeof buf, 100)) == Link::kTimeout; ++i) {
      }
      // Failed, or ended: an alert already taken by a failed write leaves
      // the TLS session closed.
      EXPECT_TRUE(got == -1 || got == 0) << got;
      const LinkFailure f = link->failure();
      EXPECT_EQ(f.alert, r.reason - SSL_AD_REASON_OFFSET) << f.text;
      EXPECT_EQ(f.text, r.words);
      EXPECT_TRUE(f.refuses_certificate());
    }
  }
  std::printf("[ refused ] %d of %d first writes failed\n", write_failed, tries);
}

TEST_F(ZenohTls, WritingToAVanishedPeerRaisesNoSignal) {
  using namespace zenoh::detail;
  int port = free_port();
  std::string why;
  auto listener = tls_listener(port, &why);
  ASSERT_TRUE(listener) << why;
  Locator where;
  ASSERT_TRUE(Locator::parse(endpoint(port, "tls"), &where, nullptr));
  std::unique_ptr<Link> server_side;
  std::thread accept_thread([&] {
    Listener::Accepted conn = listener->accept(3000);
    if (conn) server_side = listener->wrap(std::move(conn), 3000, nullptr);
  });
  TlsSettings client_tls;
  client_tls.root_ca_certificate = file("ca1.pem");
  auto client_side = connect_link(where, client_tls, 3000, &why);
  accept_thread.join();
  ASSERT_TRUE(client_side) << why;
  ASSERT_TRUE(server_side);
  server_side.reset();  // the other end goes away without a word
  // SIGPIPE keeps its default action here: a write that raised it would end
  // this program. After the reset the writes must simply fail.
  std::vector<uint8_t> data(1000, 7);
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !client_side->write_all(data.data(), data.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(failed);
}

// Log lines name a link by both its ends, local first, on either side: the
// side that connected must not show the remote address twice.
TEST_F(ZenohTls, BothSidesDescribeTheLinkByBothEnds) {
  using namespace zenoh::detail;
  for (const char* protocol : {"tcp", "tls"}) {
    Locator where;
    ASSERT_TRUE(Locator::parse(endpoint(free_port(), protocol), &where, nullptr));
    TlsSettings tls;
    tls.listen_certificate = file("server.pem");
    tls.listen_private_key = file("server.key");
    tls.root_ca_certificate = file("ca1.pem");
    std::string why;
    auto listener = Listener::open(where, tls, &why);
    ASSERT_TRUE(listener) << why;
    std::unique_ptr<Link> accepted;
    std::thread accept_thread([&] {
      Listener::Accepted conn = listener->accept(3000);
      if (conn) accepted = listener->wrap(std::move(conn), 3000, nullptr);
    });
    auto connected = connect_link(where, tls, 3000, &why);
    accept_thread.join();
    ASSERT_TRUE(connected) << why;
    ASSERT_TRUE(accepted);
    // "proto/local <-> remote" on both sides: each is the other reversed.
    const std::string mine = connected->describe(), theirs = accepted->describe();
    const std::string prefix = std::string(protocol) + "/";
    ASSERT_EQ(mine.rfind(prefix, 0), 0u) << mine;
    ASSERT_EQ(theirs.rfind(prefix, 0), 0u) << theirs;
    const size_t a = mine.find(" <-> "), b = theirs.find(" <-> ");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(mine.substr(prefix.size(), a - prefix.size()), theirs.substr(b + 5)) << mine << " / " << theirs;
    EXPECT_EQ(mine.substr(a + 5), theirs.substr(prefix.size(), b - prefix.size())) << mine << " / " << theirs;
    EXPECT_NE(mine.substr(prefix.size(), a - prefix.size()), mine.substr(a + 5)) << mine;
  }
}

TEST_F(ZenohTls, NameCheckIsWhatRefusesAMisnamedServer) {
  int port = free_port();
  auto server = zenoh::Session::open(zenoh::Config::from_str(listener_text(port, "other_name")));
  auto client = zenoh::Session::open(zenoh::Config::from_str(client_text(port, Client{"ca1", "client", false, 3000})));
  EXPECT_EQ(zenoh::detail::session_link_count(client), 1u);
}

TEST_F(ZenohTls, ClosingDoesNotWaitForAStalledTlsHandshake) {
  int port = free_port();
  // The default accept time-out is 10 s.
  auto server = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(listener_text(port, "server"))));
  // A client that connects and then says nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accepted, in the TLS handshake
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    server->close();
    closed = true;
  });
  bool in_time = wait_for([&] { return closed.load(); }, 3000);
  closer.join();
  EXPECT_TRUE(in_time) << "close() waited for the stalled handshake's time-out";
  ::close(fd);
}

TEST_F(ZenohTls, ClosingDoesNotWaitForAStalledTlsConnect) {
  // A socket that listens but never answers: the kernel completes the TCP
  // connection, the TLS handshake then waits for the open time-out (5 s).
  int port = free_port();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  auto session = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(
      "{ mode: 'peer', connect: { endpoints: ['" + endpoint(port, "tls") +
      "'], timeout_ms: 200 }, transport: { unicast: { open_timeout: 5000 }, link: { tls: { root_ca_certificate: '" +
      file("ca1.pem") + "' } } } }")));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    session->close();
    closed = true;
  });
  bool in_time = wait_for([&] { return closed.load(); }, 3000);
  closer.join();
  EXPECT_TRUE(in_time) << "close() waited for the stalled TLS connect's time-out";
  ::close(lfd);
}

// The listener exchanges keys over X25519 or P-256 only: a client that
// offers only a costly group (a large finite-field one, P-384) is refused
// at once instead of costing it a long computation; one that offers such a
// group first and a cheap one besides is asked for the cheap one and gets
// in.
TEST_F(ZenohTls, KeyExchangeOnlyOverCheapGroups) {
  using namespace zenoh::detail;
  const int port = free_port();
  std::string why;
  auto listener = tls_listener(port, &why);
  ASSERT_TRUE(listener) << why;
  struct Case {
    const char* groups;  // offered, the first with a key share
    const char* agreed;  // nullptr: refused
  };
  const Case cases[] = {
      {"ffdhe8192", nullptr},
      {"P-384", nullptr},
      {"ffdhe4096:X25519", "x25519"},
      {"P-384:P-256", "secp256r1"},
      {"X25519", "x25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    // Ready before the listener's side starts: no assertion may leave its
    // thread unjoined.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx, c.groups), 1);
    SSL_CTX_load_verify_locations(ctx, file("ca1.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    std::atomic<bool> served{false};
    std::thread server([&] {
      Listener::Accepted conn = listener->accept(5000);
      if (conn) served = listener->wrap(std::move(conn), 5000, nullptr) != nullptr;
    });
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = SSL_connect(ssl) == 1;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const std::string agreed = ok ? SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl)) : "";
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    server.join();
    if (c.agreed) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(agreed, c.agreed);
    } else {
      EXPECT_FALSE(ok) << "agreed on " << agreed;
      EXPECT_FALSE(served);
      EXPECT_LT(took, 2000) << "refused no sooner than a time-out";
    }
  }
}

}  // namespace
