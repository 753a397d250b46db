// Datagrams from the network fed to a quic/ listener (without a socket):
// connection lookup, connections made from Initial packets, and ngtcp2's and
// GnuTLS's reading of whatever follows, then every timer run out. The input
// is a list of datagrams, each a 2-byte little-endian length and its bytes.
// Whatever the bytes, the process must not crash, read out of bounds or keep
// more connections than the listener allows.
#include "quic_fuzz_support.h"

namespace {

using namespace zenoh::detail;

std::shared_ptr<quic::TlsContext> make_server_context() {
  return quic_fuzz::ContextWithCertificate([](const std::string& dir, std::string* why) {
    TlsSettings tls;
    tls.listen_certificate = dir + "/c.pem";
    tls.listen_private_key = dir + "/k.pem";
    return quic::TlsContext::server(tls, why);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<quic::TlsContext> ctx = make_server_context();
  quic::QuicOptions opt;
  quic::Endpoint endpoint(-1, true, false, ctx, opt, "quic/127.0.0.1:7447");
  quic_fuzz::LoopbackPath path(7447, 40000);
  // Handshakes and idle connections are all dropped by their time-outs.
  quic_fuzz::FeedDatagrams(endpoint, path.path, data, size, quic::Endpoint::kMaxConnections);
  return 0;
}
