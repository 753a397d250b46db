// quic/ links: TLS 1.3 over QUIC, one bidirectional stream carrying the
// same length-prefixed batches as a TCP link.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zenoh/config.h"
#include "zenoh/link/link.h"
#include "zenoh/link/locator.h"
#include "zenoh/link/quic_connection.h"
#include "zenoh/link/quic_endpoint.h"

namespace zenoh::detail {

// Opens a quic/ link: UDP socket (bound to `#iface=` if given), QUIC
// handshake with the server certificate checked against the configured
// authority and host name, then the stream. Fails within timeout_ms, or
// early once *cancel is set (checked every 100 ms).
std::unique_ptr<Link> quic_connect(const Locator& where, const TlsSettings& tls, int timeout_ms, std::string* why,
                                   const std::atomic<bool>* cancel = nullptr,
                                   const quic::QuicOptions& options = quic::QuicOptions());

// A listening UDP socket serving any number of QUIC clients at once; a
// client becomes a link once its handshake is done and it opened its stream.
class QuicListener {
 public:
  static std::unique_ptr<QuicListener> open(const Locator& where, const TlsSettings& tls, std::string* why,
                                            const quic::QuicOptions& options = quic::QuicOptions());
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  // Waits up to timeout_ms for the next client; null when none came. The
  // client's source group (socket_util.h) goes to *peer_host.
  std::unique_ptr<Link> accept(int timeout_ms, std::string* peer_host = nullptr);
  // Refuses new clients; links already accepted stay up.
  void shutdown();
  uint16_t port() const { return port_; }
  // Connections on the socket, accepted or not (for tests).
  size_t connection_count() const;
  // Connections made for new clients and datagrams dropped before they
  // reached one (for tests; the listener logs its drops once a second).
  quic::Endpoint::Counts counts() const;

 private:
  QuicListener() = default;
  std::shared_ptr<quic::Endpoint> endpoint_;
  uint16_t port_ = 0;
};

}  // namespace zenoh::detail
