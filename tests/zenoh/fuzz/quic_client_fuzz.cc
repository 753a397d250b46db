// Datagrams from the network fed to a quic/ opener (without a socket), as if
// they came from the listener's address while the opener waits for its
// handshake: header checks, version negotiation, Retry and stateless reset
// handling, then every timer run out. The input is a list of datagrams,
// each a 2-byte little-endian length and its bytes. Whatever the bytes, the
// process must not crash or read out of bounds, and the connection ends by
// its time-outs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zenoh/link/quic_endpoint.h"

namespace {

using namespace zenoh::detail;

// An opener's settings trusting a certificate made once per process (no
// listener answers, so what it trusts matters little).
std::shared_ptr<quic::TlsContext> make_client_context() {
  char tmpl[] = "/tmp/zenoh-quic-client-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  std::string dir = tmpl;
  std::string cmd = "cd '" + dir +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                    "-out c.pem -days 2 -subj /CN=fuzz -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) std::abort();
  TlsSettings tls;
  tls.root_ca_certificate = dir + "/c.pem";
  std::string why;
  auto ctx = quic::TlsContext::client(tls, &why);
  std::system(("rm -rf '" + dir + "'").c_str());
  if (!ctx) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<quic::TlsContext> ctx = make_client_context();
  quic::QuicOptions opt;
  quic::Endpoint endpoint(-1, false, false, ctx, opt, "quic/127.0.0.1:7447");
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(40000);
  remote.sin_port = htons(7447);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local);
  path.local.addrlen = sizeof local;
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote);
  path.remote.addrlen = sizeof remote;
  std::string why;
  auto conn = quic::Connection::open(&endpoint, ctx, opt, "127.0.0.1", path, &why);
  if (!conn) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  endpoint.adopt(conn, "127.0.0.1:7447");
  quic::Timestamp now = quic::now_ns();
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
    pos += 2;
    len = std::min(len, size - pos);
    endpoint.handle_datagram(path, data + pos, len, now);
    pos += len;
    now += 5 * NGTCP2_MILLISECONDS;
    endpoint.handle_timers(now);
    if (endpoint.connection_count() > 1) std::abort();
  }
  // The handshake times out and the connection is dropped.
  endpoint.handle_timers(now + 60 * NGTCP2_SECONDS);
  endpoint.handle_timers(now + 120 * NGTCP2_SECONDS);
  if (endpoint.connection_count() != 0) std::abort();
  return 0;
}
