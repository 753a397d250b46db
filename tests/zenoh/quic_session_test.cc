// Sessions over quic/ links with mutual TLS, in one process or two (this
// one and a zenoh_test_peer child): data at 1 kHz, queries, values that need
// fragments, a peer lost by its lease and one that comes back, refusals, and a
// client that never opens its stream.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <atomic>
#include <mutex>

#include "zenoh/link/quic.h"
#include "zenoh/exchange.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

// Certificates of both sides; the listener asks for a client certificate.
struct Tls {
  std::string listen_cert = "named_server";
  // An empty string means the connecting side shows no certificate, as in the first refusal case.
  std::string connect_cert = "purpose_client";  // "" none
  std::string ca = "ca1";
};

class ZenohQuic : public PkiSuite {
 protected:
  // One Tls fills both ends' text, so a listener and a connector built from the same defaults
  // trust each other through ca1; each refusal case changes only one side.
  static std::string tls_of(const Tls& t) { return tls_text(TlsFiles{t.ca, t.listen_cert, t.connect_cert}); }
  static std::string listen_text(int port, int lease_ms = 10000, const Tls& t = Tls()) {
    return "{ mode: 'peer', listen: { endpoints: ['quic/127.0.0.1:" + std::to_string(port) +
           "'] }, transport: { unicast: { lease: " + std::to_string(lease_ms) + " }, link: { " + tls_of(t) +
           " } } }";
  }
  // The retry periods of 100 to 400 ms let a connector that starts before its listener, or
  // outlives it, keep trying; the refusal test passes a timeout_ms of 800 so that a failing open
  // returns soon.
  static std::string connect_text(int port, int lease_ms = 10000, const Tls& t = Tls(), const char* mode = "peer",
                                  int timeout_ms = 3000) {
    return std::string("{ mode: '") + mode + "', connect: { endpoints: ['quic/127.0.0.1:" + std::to_string(port) +
           "'], timeout_ms: " + std::to_string(timeout_ms) +
           ", retry: { period_init_ms: 100, period_max_ms: 400 } }, transport: { unicast: { lease: " +
           std::to_string(lease_ms) + ", open_timeout: 2000 }, link: { " + tls_of(t) + " } } }";
  }
  // Throws zenoh::ZException when the session cannot open, which the refusal test relies on.
  static zenoh::Session open(const std::string& text) { return zenoh::Session::open(zenoh::Config::from_str(text)); }
};

TEST_F(ZenohQuic, DataAt1kHzAndQueriesCrossMutualTlsWithoutLoss) {
  int port = free_port(SOCK_DGRAM);
  auto session = open(listen_text(port));
  zenoh::Session::QueryableOptions qo;
  qo.complete = true;
  // Marked complete; each reply echoes the query's payload after "pong:", so "ping" comes back as
  // "pong:ping".
  auto q = session.declare_queryable(
      zenoh::KeyExpr("test/rpc"),
      [](const zenoh::Query& query) {
        std::string body = "pong:";
        if (auto p = query.get_payload()) body += p->get().as_string();
        query.reply(zenoh::KeyExpr("test/rpc"), zenoh::Bytes(body));
      },
      zenoh::closures::none, std::move(qo));
  // The child connects from its own process; "ok open" is its first line once its session is up.
  PeerProcess child(connect_text(port));
  ASSERT_EQ(child.expect("ok open"), "ok open");
  ASSERT_NO_FATAL_FAILURE(exchange_at_1khz(session, child));
  // Queries both ways.
  child.send("get test/rpc 2000 ping");
  EXPECT_EQ(child.expect("reply"), "reply pong:ping");
  // Only the first 7 characters are compared: "done 1 " with its trailing space, so a count of 10
  // or more would not match.
  EXPECT_EQ(child.expect("done").substr(0, 7), "done 1 ");
  ASSERT_EQ(child.ask("queryable test/child answer:", "ok"), "ok queryable");
  // The child's queryable may not yet be known to this session, so the get is repeated until
  // exactly one matching reply arrives or 5000 ms pass.
  ASSERT_TRUE(wait_for(
      [&] {
        GetResult r;
        run_get(session, "test/child", 1000, r, "hello");
        return r.replies.size() == 1 && r.replies[0] == "answer:hello";
      },
      5000));
}

TEST_F(ZenohQuic, ValueLargerThanABatchArrivesWhole) {
  int port = free_port(SOCK_DGRAM);
  auto listener = open(listen_text(port));
  std::mutex m;
  std::vector<uint8_t> got;
  auto sub = listener.declare_subscriber(
      zenoh::KeyExpr("test/big"),
      [&](const zenoh::Sample& s) {
        std::lock_guard<std::mutex> lk(m);
        got = s.get_payload().as_vector();
      },
      zenoh::closures::none);
  auto sender = open(connect_text(port));
  // At 300000 bytes the value must be split into fragments. i*7 alone repeats every 256 bytes, and
  // i/251 shifts that pattern every 251 bytes, so a fragment out of place changes the bytes
  // compared below.
  std::vector<uint8_t> value(300000);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // The put is repeated because the first ones may go out before the subscriber is known; BLOCK
  // congestion control keeps a large value from being dropped.
  ASSERT_TRUE(wait_for(
      [&] {
        zenoh::Session::PutOptions opts;
        opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
        sender.put(zenoh::KeyExpr("test/big"), zenoh::Bytes(value), std::move(opts));
        std::lock_guard<std::mutex> lk(m);
        return !got.empty();
      },
      5000));
  std::lock_guard<std::mutex> lk(m);
  EXPECT_TRUE(got == value) << "got " << got.size() << " bytes";
}

TEST_F(ZenohQuic, SilentPeerExpiresAndAReturningPeerIsReconnected) {
  int port = free_port(SOCK_DGRAM);
  // A lease of 1000 ms is far shorter than the QUIC idle timeout, so the lease decides when the
  // peer counts as gone.
  const int lease = 1000;
  auto child_a = std::make_unique<PeerProcess>(listen_text(port, lease));
  ASSERT_EQ(child_a->expect("ok open"), "ok open");
  ASSERT_EQ(child_a->ask("sub test/lease", "ok"), "ok sub");
  auto session = open(connect_text(port, lease));
  ASSERT_TRUE(sync_on_probe(session, *child_a, "test/lease"));
  EXPECT_EQ(zenoh::detail::session_link_count(session), 1u);

  // A stopped process says nothing at all; the lease, far shorter than the
  // QUIC idle time-out, tells that it is gone.
  child_a->pause();
  // The link must drop within 5000 ms of the pause.
  ASSERT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 0; }, 5000));
  child_a->kill_now();
  child_a.reset();

  // The second child listens on the same port, and the connector's retry must find it with no
  // action by the test.
  PeerProcess child_b(listen_text(port, lease));
  ASSERT_EQ(child_b.expect("ok open"), "ok open");
  ASSERT_EQ(child_b.ask("sub test/lease", "ok"), "ok sub");
  EXPECT_TRUE(sync_on_probe(session, child_b, "test/lease"));
  EXPECT_EQ(zenoh::detail::session_link_count(session), 1u);
}

TEST_F(ZenohQuic, UnauthenticatedOrMisnamedPeersAreRefused) {
  struct Case {
    const char* what;
    Tls listener;
    Tls client;
  };
  // Cases one and two fail the listener's check of the client; case three fails the client's check
  // of the server's name.
  const Case cases[] = {
      {"client without a certificate", Tls{}, Tls{"named_server", "", "ca1"}},
      {"client from another authority", Tls{}, Tls{"named_server", "foreign_client", "ca1"}},
      {"server naming another host", Tls{"other_name", "purpose_client", "ca1"}, Tls{}},
  };
  for (const Case& c : cases) {
    int port = free_port(SOCK_DGRAM);
    auto server = open(listen_text(port, 10000, c.listener));
    try {
      open(connect_text(port, 10000, c.client, "client", 800));
      ADD_FAILURE() << c.what << ": the session opened";
    } catch (const zenoh::ZException& e) {
      // rfind with position 0 checks that the message starts with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to open session", 0), 0u) << c.what << ": " << e.what();
    }
    // A refused peer must leave no link behind on the server.
    EXPECT_EQ(zenoh::detail::session_link_count(server), 0u) << c.what;
  }
}

TEST_F(ZenohQuic, ClientThatNeverOpensItsStreamDoesNotBlockOthers) {
  int port = free_port(SOCK_DGRAM);
  auto server = open(listen_text(port));
  std::atomic<int> got{0};
  auto sub = server.declare_subscriber(
      zenoh::KeyExpr("test/served"), [&](const zenoh::Sample&) { got++; }, zenoh::closures::none);
  // Completes the QUIC handshake with mutual TLS, then says nothing.
  zenoh::detail::TlsSettings tls;
  tls.root_ca_certificate = pki_.pem("ca1");
  tls.enable_mtls = true;
  tls.connect_certificate = pki_.pem("purpose_client");
  tls.connect_private_key = pki_.key("purpose_client");
  zenoh::detail::quic::QuicOptions mute;
  mute.open_stream = false;
  zenoh::detail::Locator where;
  ASSERT_TRUE(zenoh::detail::Locator::parse("quic/127.0.0.1:" + std::to_string(port), &where, nullptr));
  std::string why;
  // silent stays alive to the end of the test, so its handshake-complete connection is held open
  // while the other client connects.
  auto silent = zenoh::detail::quic_connect(where, tls, 3000, &why, nullptr, mute);
  ASSERT_TRUE(silent) << why;

  auto client = open(connect_text(port, 10000, Tls(), "client"));
  EXPECT_TRUE(wait_for(
      [&] {
        client.put(zenoh::KeyExpr("test/served"), zenoh::Bytes("x"));
        return got.load() > 0;
      },
      3000));
  // Only the session client's link counts; the silent connection, with no stream, makes no session
  // link.
  EXPECT_EQ(zenoh::detail::session_link_count(server), 1u);
}

}  // namespace
