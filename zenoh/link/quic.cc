/*
 * Builds quic/ links and listeners on top of quic::Endpoint and quic::Connection. quic_connect
 * creates a connected UDP socket, hands it to a client-side Endpoint, opens one Connection on it
 * and waits for the handshake and the stream before wrapping them in a QuicLink.
 * QuicListener::open binds a UDP socket and starts a server-side Endpoint; accept turns each
 * connection the endpoint reports as ready into a QuicLink. Every QuicLink shares ownership of its
 * Endpoint, so the endpoint stays alive after its listener is gone while links remain.
 */
#include "zenoh/link/quic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zenoh/link/quic_endpoint.h"
#include "zenoh/link/socket_util.h"

namespace zenoh::detail {

namespace {

// A link over one QUIC connection. The endpoint is held so that its loop
// keeps driving the connection for as long as the link exists.
class QuicLink : public Link {
 public:
  // Takes shared ownership of both the endpoint and the connection; the description is the text
  // the Link reports about itself.
  QuicLink(std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<quic::Connection> conn, std::string description)
      : endpoint_(std::move(endpoint)), conn_(std::move(conn)) {
    description_ = std::move(description);
  }
  // Destroying a link shuts its connection down, just as calling shutdown does.
  ~QuicLink() override { conn_->shutdown(); }

  // All I/O forwards to the Connection and keeps its return conventions: -2 on time-out, -1 on
  // failure or after shutdown, and 0 at a clean end of the stream.
  ssize_t read_some(uint8_t* buf, size_t n, int timeout_ms) override { return conn_->read(buf, n, timeout_ms); }
  bool write_all(const uint8_t* buf, size_t n) override { return conn_->write_all(buf, n); }
  ssize_t try_write(const uint8_t* buf, size_t n) override { return conn_->try_write(buf, n); }
  void shutdown() override { conn_->shutdown(); }

 private:
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<quic::Connection> conn_;
};

// A non-blocking UDP socket, bound to the endpoint's interface if it names one.
int udp_socket(int family, const Locator& where, std::string* why) {
  // The socket is non-blocking and close-on-exec from creation, so there is no window in which
  // either flag is missing.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (why) *why = "cannot create a UDP socket: " + errno_text(errno);
    return -1;
  }
  // Room for a burst of full windows: a datagram the kernel drops for want
  // of buffer costs a retransmission. The kernel caps what it grants.
  int size = 4 << 20;
  // 4 << 20 is 4 MiB, requested for each direction.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // On failure the socket is closed and *why keeps the text bind_to_interface wrote.
  if (!bind_to_interface(fd, where.iface, why)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool is_wildcard(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
  return IN6_IS_ADDR_UNSPECIFIED(&a);
}

}  // namespace

std::unique_ptr<Link> quic_connect(const Locator& where, const TlsSettings& tls, int timeout_ms, std::string* why,
                                   const std::atomic<bool>* cancel, const quic::QuicOptions& options) {
  // The deadline is taken first, so creating the context, resolving the name and running the
  // handshake all share timeout_ms. A negative timeout counts as 0, which fails at once unless the
  // handshake is already done.
  quic::Timestamp deadline = quic::now_ns() + static_cast<quic::Timestamp>(std::max(0, timeout_ms)) * NGTCP2_MILLISECONDS;
  std::shared_ptr<quic::TlsContext> ctx = quic::TlsContext::client(tls, why);
  if (!ctx) return nullptr;
  std::vector<sockaddr_storage> addrs;
  if (!resolve(where, false, SOCK_DGRAM, addrs, why)) return nullptr;
  // The first address the resolver gives, as zenoh peers do.
  sockaddr_storage remote = addrs.front();
  // The socket's family follows the resolved address, so an IPv6 peer gets an IPv6 socket.
  int fd = udp_socket(remote.ss_family, where, why);
  if (fd < 0) return nullptr;
  // Connecting the UDP socket fixes its peer and makes the kernel choose the local address and
  // port. getsockname then reads these back for the QUIC path.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), addr_len(remote)) != 0) {
    if (why) *why = "cannot reach " + where.to_string() + ": " + errno_text(errno);
    ::close(fd);
    return nullptr;
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  std::string peer = address_text(reinterpret_cast<const sockaddr*>(&remote));
  // From here on the socket belongs to the endpoint: the error returns below no longer close fd.
  auto endpoint = std::make_shared<quic::Endpoint>(fd, false, false, ctx, options, where.to_string());
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<sockaddr*>(&local);
  path.local.addrlen = local_len;
  path.remote.addr = reinterpret_cast<sockaddr*>(&remote);
  path.remote.addrlen = addr_len(remote);
  std::string err;
  // ngtcp2 needs the local and remote addresses as the path. where.host becomes the name that
  // init_tls sends as SNI and checks the server certificate against.
  std::shared_ptr<quic::Connection> conn = quic::Connection::open(endpoint.get(), ctx, options, where.host, path, &err);
  if (!conn) {
    if (why) *why = err + " (" + where.to_string() + ")";
    return nullptr;
  }
  // adopt comes before start, so the endpoint already knows the connection when its loop begins.
  endpoint->adopt(conn, peer);
  endpoint->start();
  // Returns once ngtcp2 confirms the handshake and the stream is open; it fails on close, on
  // *cancel, or at the deadline.
  if (!conn->wait_open(deadline, cancel, &err)) {
    if (why) *why = err + " (" + where.to_string() + ")";
    return nullptr;
  }
  // Both ends, the local one first, as the other links describe themselves.
  std::string local_text = address_text(reinterpret_cast<const sockaddr*>(&local));
  return std::make_unique<QuicLink>(endpoint, conn, "quic/" + local_text + " <-> " + peer);
}

// Binds to the first resolved address. A requested port of 0 is allowed; the kernel's choice is
// read back and reported.
std::unique_ptr<QuicListener> QuicListener::open(const Locator& where, const TlsSettings& tls, std::string* why,
                                                 const quic::QuicOptions& options) {
  std::shared_ptr<quic::TlsContext> ctx = quic::TlsContext::server(tls, why);
  if (!ctx) return nullptr;
  std::vector<sockaddr_storage> addrs;
  if (!resolve(where, true, SOCK_DGRAM, addrs, why)) return nullptr;
  const sockaddr_storage& ss = addrs.front();
  int fd = udp_socket(ss.ss_family, where, why);
  if (fd < 0) return nullptr;
  bool wildcard = is_wildcard(ss);
  // On a wildcard bind the socket asks for each datagram's destination address, so the endpoint
  // can learn which local address each client reached.
  if (wildcard) {
    int one = 1;
    if (ss.ss_family == AF_INET) {
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    }
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), addr_len(ss)) != 0) {
    if (why) *why = "cannot listen on " + where.to_string() + ": " + errno_text(errno);
    ::close(fd);
    return nullptr;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::unique_ptr<QuicListener> l(new QuicListener());
  // The port is read from the bound address, so a requested port 0 reads back as the port the
  // kernel picked.
  l->port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  // The locator the endpoint is labelled with carries the real port instead of the requested one.
  Locator reported = where;
  reported.port = l->port_;
  l->endpoint_ = std::make_shared<quic::Endpoint>(fd, true, wildcard, ctx, options, reported.to_string());
  l->endpoint_->start();
  return l;
}

// Only new clients are refused here; accepted links keep the shared endpoint alive.
QuicListener::~QuicListener() {
  if (endpoint_) endpoint_->stop_accepting();
}

// Returns null when no client became ready within the time-out; a returned link shares the
// listener's endpoint.
std::unique_ptr<Link> QuicListener::accept(int timeout_ms, std::string* peer_host) {
  quic::Endpoint::Incoming in = endpoint_->accept(timeout_ms);
  if (!in.conn) return nullptr;
  if (peer_host) *peer_host = in.remote_host;
  // With mutual TLS the client's certificate name tells the log who it is.
  std::string name = in.conn->peer_name();
  if (!name.empty()) in.remote += " (" + name + ")";
  return std::make_unique<QuicLink>(endpoint_, in.conn, "quic/" + in.local + " <-> " + in.remote);
}

// Same effect on new clients as destroying the listener, but the endpoint stays held.
void QuicListener::shutdown() { endpoint_->stop_accepting(); }

size_t QuicListener::connection_count() const { return endpoint_->connection_count(); }

quic::Endpoint::Counts QuicListener::counts() const { return endpoint_->counts(); }

}  // namespace zenoh::detail
