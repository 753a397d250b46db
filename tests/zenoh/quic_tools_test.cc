// Our QUIC listener and opener against the independent ngtcp2 example
// client and server (gtlsclient, gtlsserver): they speak only "h3", so they
// check our refusal of a foreign ALPN, and, with our side set to "h3" for
// the test, the handshake, the client certificate and the server checks.
// Skipped where the programs are not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "zenoh/link/quic.h"
#include "zenoh/quic_fixture.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh::detail;

const char* kClient = "/usr/bin/gtlsclient";
const char* kServer = "/usr/sbin/gtlsserver";

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

// One of the tools with its stderr (where it logs) read as its output.
std::unique_ptr<zenoh_test::ChildProcess> run(const std::vector<std::string>& args) {
  std::string cmd = "exec";
  for (const std::string& a : args) cmd += " '" + a + "'";
  return std::make_unique<zenoh_test::ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", cmd + " 2>&1"});
}

class QuicTools : public zenoh_test::QuicFixture {
 protected:
  // Options that let the tools' HTTP/3 logic run on top of our connection.
  static quic::QuicOptions h3() {
    quic::QuicOptions opt;
    opt.alpn = {"h3"};
    opt.max_streams_uni = 3;
    return opt;
  }
  static std::vector<std::string> client_args(int port, const std::string& cert = "") {
    std::vector<std::string> a = {kClient, "--exit-on-all-streams-close", "--timeout=3s"};
    if (!cert.empty()) {
      a.push_back("--cert=" + pki_.pem(cert));
      a.push_back("--key=" + pki_.key(cert));
    }
    a.insert(a.end(), {"127.0.0.1", std::to_string(port), "https://127.0.0.1/"});
    return a;
  }
};

TEST_F(QuicTools, OurListenerRefusesAForeignProtocol) {
  if (!installed(kClient)) GTEST_SKIP() << "gtlsclient is not installed";
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  auto client = run(client_args(listener->port()));
  EXPECT_NE(client->find("CRYPTO_ERROR(0x178)", 8000), "");
  EXPECT_FALSE(listener->accept(0));
  client->kill_now();
}

TEST_F(QuicTools, OurListenerCompletesTheHandshakeAndDemandsAClientCertificate) {
  if (!installed(kClient)) GTEST_SKIP() << "gtlsclient is not installed";
  auto listener = listen(listener_tls("named_server", true), h3());
  ASSERT_TRUE(listener);
  auto client = run(client_args(listener->port(), "purpose_client"));
  EXPECT_NE(client->find("QUIC handshake has completed", 8000), "");
  EXPECT_NE(client->find("Negotiated ALPN is h3", 2000), "");
  // The listener accepted the certificate: the client's stream reached it.
  EXPECT_TRUE(listener->accept(5000));
  client->kill_now();
  auto anonymous = run(client_args(listener->port()));
  EXPECT_NE(anonymous->find("CRYPTO_ERROR(0x174)", 8000), "");
  anonymous->kill_now();
}

TEST_F(QuicTools, OurOpenerChecksAnotherServer) {
  if (!installed(kServer)) GTEST_SKIP() << "gtlsserver is not installed";
  struct Case {
    const char* what;
    std::string ca;
    std::vector<std::string> alpn;
    bool up;
    const char* says;  // in the refusal
  };
  const Case cases[] = {
      {"trusted server, its protocol", "ca1", {"h3"}, true, ""},
      {"server from an unknown authority", "ca2", {"h3"}, false, "server certificate refused"},
      {"our protocols, which it does not speak", "ca1", quic::default_alpn(), false, "refused by the peer: TLS alert"},
  };
  int port = zenoh_test::free_port(SOCK_DGRAM);
  auto server = run({kServer, "127.0.0.1", std::to_string(port), pki_.key("named_server"), pki_.pem("named_server")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsSettings tls;
    tls.root_ca_certificate = pki_.pem(c.ca);
    quic::QuicOptions opt = h3();
    opt.alpn = c.alpn;
    Locator where;
    ASSERT_TRUE(Locator::parse("quic/127.0.0.1:" + std::to_string(port), &where, nullptr));
    std::string why;
    // The server may still be starting: try for a moment.
    std::unique_ptr<Link> link;
    for (int attempt = 0; attempt < 20; ++attempt) {
      why.clear();
      link = quic_connect(where, tls, 2000, &why, nullptr, opt);
      if (link || why.find("nothing listens") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(static_cast<bool>(link), c.up) << why;
    if (!c.up) {
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
  }
  server->kill_now();
}

}  // namespace
