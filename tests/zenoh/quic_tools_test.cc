// Our QUIC listener and opener against the independent ngtcp2 example
// client and server (gtlsclient, gtlsserver): they speak only "h3", so they
// check our refusal of a foreign ALPN, and, with our side set to "h3" for
// the test, the handshake, the client certificate and the server checks.
// Skipped where the programs are not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "zenoh/link/quic.h"
#include "zenoh/test_pki.h"

namespace {

using namespace zenoh::detail;
using zenoh_test::TestPki;

const char* kClient = "/usr/bin/gtlsclient";
const char* kServer = "/usr/sbin/gtlsserver";

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A program run with its output (stdout and stderr) in a file; killed by
// its pid when the test is done with it.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& log) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string output() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits until the output holds `text` or the program ended or timeout_ms
  // passed; returns whether it holds it.
  bool wait_for_output(const std::string& text, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (exited() || std::chrono::steady_clock::now() > deadline) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  pid_t pid_ = -1;
  std::string log_;
};

class QuicTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(pki_.make()) << "openssl could not make the certificates"; }
  static void TearDownTestSuite() { pki_.remove(); }

  static std::unique_ptr<QuicListener> listen(bool mtls, const quic::QuicOptions& opt) {
    TlsSettings tls;
    tls.listen_certificate = pki_.pem("server");
    tls.listen_private_key = pki_.key("server");
    tls.enable_mtls = mtls;
    tls.root_ca_certificate = pki_.pem("ca");
    Locator where;
    Locator::parse("quic/127.0.0.1:0", &where, nullptr);
    std::string why;
    auto l = QuicListener::open(where, tls, &why, opt);
    EXPECT_TRUE(l) << why;
    return l;
  }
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
  static std::string log(const std::string& name) { return pki_.dir() + "/" + name + ".log"; }

  static TestPki pki_;
};
TestPki QuicTools::pki_;

TEST_F(QuicTools, OurListenerRefusesAForeignProtocol) {
  if (!installed(kClient)) GTEST_SKIP() << "gtlsclient is not installed";
  auto listener = listen(false, quic::QuicOptions());
  ASSERT_TRUE(listener);
  Program client(client_args(listener->port()), log("alpn"));
  EXPECT_TRUE(client.wait_for_output("CRYPTO_ERROR(0x178)", 8000)) << client.output();
  EXPECT_FALSE(listener->accept(0));
}

TEST_F(QuicTools, OurListenerCompletesTheHandshakeAndDemandsAClientCertificate) {
  if (!installed(kClient)) GTEST_SKIP() << "gtlsclient is not installed";
  auto listener = listen(true, h3());
  ASSERT_TRUE(listener);
  {
    Program client(client_args(listener->port(), "client"), log("mtls"));
    EXPECT_TRUE(client.wait_for_output("QUIC handshake has completed", 8000)) << client.output();
    EXPECT_NE(client.output().find("Negotiated ALPN is h3"), std::string::npos) << client.output();
    // The listener accepted the certificate: the client's stream reached it.
    EXPECT_TRUE(listener->accept(5000)) << client.output();
  }
  Program anonymous(client_args(listener->port()), log("anonymous"));
  EXPECT_TRUE(anonymous.wait_for_output("CRYPTO_ERROR(0x174)", 8000)) << anonymous.output();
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
      {"trusted server, its protocol", "ca", {"h3"}, true, ""},
      {"server from an unknown authority", "other-ca", {"h3"}, false, "server certificate refused"},
      {"our protocols, which it does not speak", "ca", quic::default_alpn(), false, "refused by the peer: TLS alert"},
  };
  int port = free_udp_port();
  Program server({kServer, "127.0.0.1", std::to_string(port), pki_.key("server"), pki_.pem("server")}, log("server"));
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
}

}  // namespace
