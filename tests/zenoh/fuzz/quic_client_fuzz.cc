// Datagrams from the network fed to a quic/ opener (without a socket), as if
// they came from the listener's address while the opener waits for its
// handshake: header checks, version negotiation, Retry and stateless reset
// handling, then every timer run out. The input is a list of datagrams,
// each a 2-byte little-endian length and its bytes. Whatever the bytes, the
// process must not crash or read out of bounds, and the connection ends by
// its time-outs.
#include "quic_fuzz_support.h"

namespace {

using namespace zenoh::detail;

// No listener answers, so what the opener trusts matters little.
std::shared_ptr<quic::TlsContext> make_client_context() {
  return quic_fuzz::ContextWithCertificate([](const std::string& dir, std::string* why) {
    TlsSettings tls;
    tls.root_ca_certificate = dir + "/c.pem";
    return quic::TlsContext::client(tls, why);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<quic::TlsContext> ctx = make_client_context();
  quic::QuicOptions opt;
  quic::Endpoint endpoint(-1, false, false, ctx, opt, "quic/127.0.0.1:7447");
  quic_fuzz::LoopbackPath path(40000, 7447);
  std::string why;
  auto conn = quic::Connection::open(&endpoint, ctx, opt, "127.0.0.1", path.path, &why);
  if (!conn) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  endpoint.adopt(conn, "127.0.0.1:7447");
  quic_fuzz::FeedDatagrams(endpoint, path.path, data, size, 1);
  return 0;
}
