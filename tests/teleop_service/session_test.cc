// The teleop session: peer to peer over loopback, the checks before opening,
// the attempts through routers and their failure texts, and the router
// (client) session over tls/ against a listening peer with mutual TLS.
#include <unistd.h>

#include <gtest/gtest.h>
#include <tuple>

#include "common/capture.h"

#include "teleop_service/pubsub.h"
#include "teleop_service/rpc.h"
#include "teleop_service/support.h"
#include "teleop_service/teleop_session.h"

namespace tavrel::teleop_service {
namespace {

using tavrel::test::ExpectThrowText;
using wan_test::FreePort;
using wan_test::ScratchDir;
using tavrel::test::WaitFor;

struct Ping {
  int32_t seq = 0;
  std::string text;
  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.seq, r.text);
  }
};

NetworkCfgStd PeerCfg(bool listening, uint32_t port) {
  NetworkCfgStd cfg;
  cfg.is_tcp_server = listening;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  return cfg;
}

// Publishes until the subscriber has a record (declarations travel to the
// peer after the session opened), then checks what arrived.
void ExpectRecordCrosses(const std::shared_ptr<zenoh::Session>& from, const std::shared_ptr<zenoh::Session>& to,
                         const std::string& key) {
  auto sub = std::make_shared<RealtimeSubscriber<Ping>>(to, key);
  auto pub = std::make_shared<Publisher<Ping>>(from, key);
  Ping got;
  ASSERT_TRUE(WaitFor(
      [&] {
        pub->Publish(Ping{7, "across"});
        return sub->TakeLatest(got);
      }));
  EXPECT_EQ(got.seq, 7);
  EXPECT_EQ(got.text, "across");
}

TEST(TeleopSessionPeer, OneListensOneConnects) {
  const uint32_t port = FreePort();
  auto server = std::make_shared<TeleopSession>(PeerCfg(true, port));
  auto client = std::make_shared<TeleopSession>(PeerCfg(false, port));
  EXPECT_EQ(server->namespace_prefix, "");
  ExpectRecordCrosses(client->session, server->session, "wan/test/peer");
  ExpectRecordCrosses(server->session, client->session, "wan/test/peer_back");
}

TEST(TeleopSessionPeer, BoundToTheLoopbackInterface) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "binding a socket to an interface needs CAP_NET_RAW";
  }
  const uint32_t port = FreePort();
  NetworkCfgStd listening = PeerCfg(true, port);
  listening.wan_interface_whitelist = {"lo"};
  NetworkCfgStd connecting = PeerCfg(false, port);
  connecting.wan_interface_whitelist = {"lo"};
  auto server = std::make_shared<TeleopSession>(listening);
  auto client = std::make_shared<TeleopSession>(connecting);
  ExpectRecordCrosses(client->session, server->session, "wan/test/iface");
}

TEST(TeleopSessionPeer, SettingsAreCheckedBeforeOpening) {
  const std::string tag = "[tavrel::qov::NetworkConfigStd]";
  const struct {
    const char* what;
    NetworkCfgStd cfg;
    std::string message;
  } cases[] = {
      {"leading zero, listening site", [] { auto c = PeerCfg(true, 7447); c.public_ipv4_address = "10.0.0.01"; return c; }(),
       tag + " Invalid public IPv4 address."},
      {"host name", [] { auto c = PeerCfg(false, 7447); c.public_ipv4_address = "peer.example"; return c; }(),
       tag + " Invalid public IPv4 address."},
      {"address before port", [] { auto c = PeerCfg(false, 0); c.public_ipv4_address = ""; return c; }(),
       tag + " Invalid public IPv4 address."},
      {"port 0", PeerCfg(false, 0), tag + " Invalid listening port. Must be in range [1, 65535]."},
      {"port 65536", PeerCfg(true, 65536), tag + " Invalid listening port. Must be in range [1, 65535]."},
      {"empty interface", [] { auto c = PeerCfg(false, 7447); c.wan_interface_whitelist = {""}; return c; }(),
       tag + " WAN interface name is empty."},
      {"absent interface", [] { auto c = PeerCfg(false, 7447); c.wan_interface_whitelist = {"tavrelnone0"}; return c; }(),
       tag + " WAN interface does not exist: tavrelnone0."},
      {"interface outside the allow-list", [] { auto c = PeerCfg(false, 7447); c.wan_interface_whitelist = {"lo\"]"}; return c; }(),
       tag + " Invalid WAN interface name: lo\"]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectThrowText<std::invalid_argument>([&] { TeleopSession s(c.cfg); }, c.message);
  }
}

TEST(TeleopSessionPeer, APortInUseFailsWithTheReasons) {
  const uint32_t port = FreePort();
  TeleopSession first(PeerCfg(true, port));
  try {
    TeleopSession second(PeerCfg(true, port));
    FAIL() << "a second listener opened on the same port";
  } catch (const std::runtime_error& e) {
    const std::string expected =
        "TeleopSession: failed to open TCP peer session.\nPossible reasons:\n"
        "  a) The remote peer is unreachable (wrong IP or port).\n"
        "  b) NAT port forwarding is not configured on the server side.\n"
        "  c) A firewall is blocking the TCP connection.\n  Raw info: Failed to open session";
    EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
  }
}

// Certificates of two authorities, made for the suite by the openssl command.
class RouterSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    const std::string script =
        "set -e\ncd '" + dir_->path().string() + "'\n"
        "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n"
        "ca() { key $1.key; openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj /CN=$1 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; }\n"
        "leaf() { key $1.key; openssl req -new -key $1.key -out $1.csr -subj /CN=$1 2>/dev/null;\n"
        "  printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\n' \"$3\" > $1.ext;\n"
        "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 2 "
        "-extfile $1.ext 2>/dev/null; }\n"
        "ca ca1; ca ca2\n"
        "leaf router ca1 IP:127.0.0.1\n"
        "leaf client ca1 DNS:client\n"
        "leaf foreign_client ca2 DNS:client\n";
    dir_->Write("make.sh", script);
    ASSERT_EQ(std::system(("sh '" + (dir_->path() / "make.sh").string() + "'").c_str()), 0)
        << "openssl could not make the certificates";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const std::string& name) { return (dir_->path() / name).string(); }

  // A peer listening on tls/ or quic/ with the router certificate, asking
  // for the client's certificate: what a router does for the client session.
  static zenoh::Session ListeningPeer(uint32_t port, const std::string& proto = "tls") {
    return zenoh::Session::open(zenoh::Config::from_str(
        "{ mode: 'peer', listen: { endpoints: ['" + proto + "/127.0.0.1:" + std::to_string(port) +
        "'] }, transport: { link: { tls: { root_ca_certificate: '" + File("ca1.pem") + "', listen_certificate: '" +
        File("router.pem") + "', listen_private_key: '" + File("router.key") + "', enable_mtls: true } } } }"));
  }

  NetworkCfgPro Cfg(uint32_t port, const std::string& client = "client") const {
    NetworkCfgPro cfg;
    cfg.root_ca_certificate = File("ca1.pem");
    cfg.client_certificate = File(client + ".pem");
    cfg.client_private_key = File(client + ".key");
    cfg.servers = {"127.0.0.1:" + std::to_string(port)};
    cfg.scouting_timeout_ms = 1500;
    return cfg;
  }

  // The session's own configuration text with its endpoints on tls/.
  static std::string OverTls(const NetworkCfgPro& cfg) {
    std::string text = BuildQuicConfig(cfg);
    detail::ReplaceAll(text, "\"quic/", "\"tls/");
    return text;
  }

  static ScratchDir* dir_;
};
ScratchDir* RouterSession::dir_ = nullptr;

TEST_F(RouterSession, ClientOfAListeningPeerWithMutualTls) {
  const uint32_t port = FreePort();
  auto peer = std::make_shared<zenoh::Session>(ListeningPeer(port));
  NetworkCfgPro cfg = Cfg(port);
  cfg.namespace_prefix = "site-a";
  auto client = detail::OpenRouterSession(OverTls(cfg), 1);
  // The namespace is applied to the client's keys only.
  auto sub = std::make_shared<RealtimeSubscriber<Ping>>(peer, "site-a/wan/test/tls");
  auto pub = std::make_shared<Publisher<Ping>>(client, "wan/test/tls");
  Ping got;
  ASSERT_TRUE(WaitFor(
      [&] {
        pub->Publish(Ping{3, "sealed"});
        return sub->TakeLatest(got);
      }));
  EXPECT_EQ(got.text, "sealed");
}

TEST_F(RouterSession, SettingsFileOpensAQuicSessionWithMutualTls) {
  struct Case {
    const char* what;
    const char* client;  // certificate and key named in client.conf
    bool opens;
  };
  const Case cases[] = {
      {"certificate from the routers' authority", "client", true},
      {"certificate from another authority", "foreign_client", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t port = FreePort(SOCK_DGRAM);
    auto peer = std::make_shared<zenoh::Session>(ListeningPeer(port, "quic"));
    // The file as a site keeps it beside its certificates.
    const std::string conf = dir_->Write("client.conf",
                                         "root_ca_certificate = ca1.pem\n"
                                         "client_certificate = " + std::string(c.client) + ".pem\n"
                                         "client_private_key = " + std::string(c.client) + ".key\n"
                                         "servers = 127.0.0.1:" + std::to_string(port) + "\n"
                                         "scouting_timeout_ms = 3000\nmax_retries = 0\nnamespace_prefix = site-q\n")
                                 .string();
    const NetworkCfgPro cfg = LoadNetworkCfgProFromFile(conf);
    // The session's own text, endpoints on quic/ as sites get them.
    ASSERT_NE(BuildQuicConfig(cfg).find("[\"quic/127.0.0.1:" + std::to_string(port) + "\"]"), std::string::npos);
    if (!c.opens) {
      EXPECT_THROW(TeleopSession session(cfg), std::runtime_error);
      continue;
    }
    TeleopSession session(cfg);
    auto sub = std::make_shared<RealtimeSubscriber<Ping>>(peer, "site-q/wan/test/quic");
    auto pub = std::make_shared<Publisher<Ping>>(session.session, "wan/test/quic");
    Ping got;
    ASSERT_TRUE(WaitFor(
        [&] {
          pub->Publish(Ping{5, "over quic"});
          return sub->TakeLatest(got);
        }));
    EXPECT_EQ(got.text, "over quic");
  }
}

TEST_F(RouterSession, AttemptsAreCountedAndCapped) {
  const struct {
    uint32_t max_retries;
    uint32_t attempts;
  } cases[] = {{0, 1}, {1, 2}, {4294967295u, 11}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::RouterSessionAttempts(c.max_retries), c.attempts);
  }
  // Nothing listens on the port: every attempt fails, the message says how many.
  const std::string reasons =
      " attempt(s).\nPossible reasons:\n"
      "  a) The user PC is unable to establish a stable connection to the server, please check the network "
      "connection.\n"
      "  b) Tavrel QOV Server service is offline or the target port is blocked by cloud provider firewall.\n"
      "  c) QUIC/TLS certificate verification failed between QOV server and client. Try to regenerate the "
      "certificate and download again.\n"
      "  Raw info: Failed to open session";
  for (const uint32_t retries : {0u, 1u}) {
    NetworkCfgPro cfg = Cfg(FreePort());
    cfg.scouting_timeout_ms = 200;
    cfg.max_retries = retries;
    try {
      TeleopSession session(cfg);
      FAIL() << "opened without a router";
    } catch (const std::runtime_error& e) {
      const std::string expected =
          "TeleopSession: failed to open session after " + std::to_string(retries + 1) + reasons;
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
    }
  }
}

TEST_F(RouterSession, AForeignClientCertificateIsRefused) {
  const uint32_t port = FreePort();
  auto peer = ListeningPeer(port);
  NetworkCfgPro cfg = Cfg(port, "foreign_client");
  cfg.scouting_timeout_ms = 800;
  try {
    detail::OpenRouterSession(OverTls(cfg), 2);
    FAIL() << "opened with a certificate of another authority";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TeleopSession: failed to open session after 2 attempt(s).", 0), 0u);
  }
}

TEST_F(RouterSession, ChecksComeBeforeAnyAttempt) {
  NetworkCfgPro cfg = Cfg(FreePort());
  cfg.client_private_key = File("absent.key");
  cfg.servers = {"not-an-endpoint"};  // the TLS check comes first
  ExpectThrowText<std::invalid_argument>(
      [&] { TeleopSession s(cfg); },
      "TeleopSession: QUIC requires a valid TlsConfig (root_ca_certificate, client_certificate, client_private_key).");
  cfg = Cfg(FreePort());
  cfg.servers = {"10.0.0.5:7449", "tavrel"};
  ExpectThrowText<std::invalid_argument>(
      [&] { TeleopSession s(cfg); },
      "invalid IP or port format: reserved token \"tavrel\" must be the only servers= value");
}

// What a failure says may name the files, never show what the key holds.
TEST_F(RouterSession, KeyContentsNeverReachMessagesOrLogs) {
  const std::string secret = "TOP-SECRET-KEY-MATERIAL-0123456789";
  dir_->Write("bad.key", "-----BEGIN PRIVATE KEY-----\n" + secret + "\n-----END PRIVATE KEY-----\n");
  const uint32_t port = FreePort();
  auto peer = ListeningPeer(port);
  NetworkCfgPro cfg = Cfg(port);
  cfg.client_private_key = File("bad.key");

  tavrel::test::LogCapture log;
  std::string message;
  try {
    detail::OpenRouterSession(OverTls(cfg), 1);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  cfg.servers = {"127.0.0.1:" + std::to_string(FreePort())};  // the QUIC path as well
  try {
    TeleopSession session(cfg);
  } catch (const std::runtime_error& e) {
    message += e.what();
  }
  ASSERT_NE(message.find("Raw info: "), std::string::npos) << message;
  EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  EXPECT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tavrel::teleop_service
