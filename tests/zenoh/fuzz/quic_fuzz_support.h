// What the quic/ fuzz targets share: a certificate made once per process,
// a loopback path, and the feeding of an input's datagrams to an endpoint.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "zenoh/link/quic_endpoint.h"

namespace zenoh::detail::quic_fuzz {

// Makes a certificate for 127.0.0.1 in a temporary folder, hands the folder
// to `make` (which builds a context from the files) and removes it again.
template <class Make>
std::shared_ptr<quic::TlsContext> ContextWithCertificate(const Make& make) {
  char tmpl[] = "/tmp/zenoh-quic-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  const std::string dir = tmpl;
  const std::string cmd = "cd '" + dir +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                          "-out c.pem -days 2 -subj /CN=fuzz -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) std::abort();
  std::string why;
  std::shared_ptr<quic::TlsContext> ctx = make(dir, &why);
  std::system(("rm -rf '" + dir + "'").c_str());
  if (!ctx) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return ctx;
}

// A loopback path between two ports; the path points into this object.
struct LoopbackPath {
  LoopbackPath(uint16_t local_port, uint16_t remote_port) {
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(local_port);
    remote.sin_port = htons(remote_port);
    path.local.addr = reinterpret_cast<sockaddr*>(&local);
    path.local.addrlen = sizeof local;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote);
    path.remote.addrlen = sizeof remote;
  }
  LoopbackPath(const LoopbackPath&) = delete;
  LoopbackPath& operator=(const LoopbackPath&) = delete;

  sockaddr_in local{}, remote{};
  ngtcp2_path path{};
};

// Feeds the input's datagrams (each a 2-byte little-endian length and its
// bytes) 5 ms apart, never letting the endpoint keep more than
// `max_connections`; then runs every time-out out, after which no
// connection may be left.
inline void FeedDatagrams(quic::Endpoint& endpoint, const ngtcp2_path& path, const uint8_t* data, size_t size,
                          size_t max_connections) {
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
    if (endpoint.connection_count() > max_connections) std::abort();
  }
  endpoint.handle_timers(now + 60 * NGTCP2_SECONDS);
  endpoint.handle_timers(now + 120 * NGTCP2_SECONDS);
  if (endpoint.connection_count() != 0) std::abort();
}

}  // namespace zenoh::detail::quic_fuzz
