// What the quic/ link tests share: a pair of links across a listener, bytes
// read exactly, UDP sockets on any 127.0.0.x, and real first packets of
// client handshakes made without a socket.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "zenoh/link/quic.h"
#include "zenoh/link/quic_connection.h"

namespace zenoh_test {

// Reads exactly n bytes or fails (end, error or no progress for timeout_ms).
inline bool read_exactly(zenoh::detail::Link& link, uint8_t* out, size_t n, int timeout_ms = 5000) {
  size_t have = 0;
  while (have < n) {
    ssize_t got = link.read_some(out + have, n - have, timeout_ms);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

struct Pair {
  std::unique_ptr<zenoh::detail::Link> opener;
  std::unique_ptr<zenoh::detail::Link> acceptor;
  std::string why;  // why the opener failed
};

// Connects to the listener (or to `port` when given: a relay in front of
// it) while accepting on it. When the opener fails the listener is shut
// down, which ends the accept at once, unless `keep_listening` (the accept
// then runs out its time).
inline Pair connect_pair(zenoh::detail::QuicListener& listener, const std::string& host,
                         const zenoh::detail::TlsSettings& tls, const zenoh::detail::quic::QuicOptions& opt = {},
                         int timeout_ms = 4000, int port = 0, bool keep_listening = false) {
  using namespace zenoh::detail;
  Pair p;
  auto accepted = std::async(std::launch::async, [&] { return listener.accept(timeout_ms + 500); });
  Locator where;
  Locator::parse("quic/" + host + ":" + std::to_string(port ? port : listener.port()), &where, nullptr);
  p.opener = quic_connect(where, tls, timeout_ms, &p.why, nullptr, opt);
  if (p.opener) {
    // The stream reaches the listener with its first bytes, as InitSyn
    // would be.
    const uint8_t hello[] = {1, 0, 0x21};
    uint8_t got[3];
    p.opener->write_all(hello, sizeof hello);
    p.acceptor = accepted.get();
    if (p.acceptor && (!read_exactly(*p.acceptor, got, sizeof got) || std::memcmp(got, hello, sizeof got) != 0)) {
      p.acceptor.reset();
    }
  } else {
    if (!keep_listening) listener.shutdown();
    accepted.get();
  }
  return p;
}

// A client on 127.0.0.1 that completes its handshake with the listener
// and never opens its stream; null, and *why, when it could not.
inline std::unique_ptr<zenoh::detail::Link> connect_without_stream(zenoh::detail::QuicListener& listener,
                                                                   const zenoh::detail::TlsSettings& tls,
                                                                   std::string* why) {
  using namespace zenoh::detail;
  quic::QuicOptions mute;
  mute.open_stream = false;
  Locator where;
  Locator::parse("quic/127.0.0.1:" + std::to_string(listener.port()), &where, nullptr);
  return quic_connect(where, tls, 3000, why, nullptr, mute);
}

// Both ends pass bytes both ways.
inline ::testing::AssertionResult carries_data(Pair& p) {
  if (!p.opener || !p.acceptor) return ::testing::AssertionFailure() << "no link: " << p.why;
  const uint8_t ping[] = {4, 0, 'p', 'i', 'n', 'g'};
  const uint8_t pong[] = {4, 0, 'p', 'o', 'n', 'g'};
  uint8_t got[6];
  if (!p.opener->write_all(ping, sizeof ping) || !read_exactly(*p.acceptor, got, sizeof got) ||
      std::memcmp(got, ping, sizeof got) != 0) {
    return ::testing::AssertionFailure() << "opener to acceptor failed";
  }
  if (!p.acceptor->write_all(pong, sizeof pong) || !read_exactly(*p.opener, got, sizeof got) ||
      std::memcmp(got, pong, sizeof got) != 0) {
    return ::testing::AssertionFailure() << "acceptor to opener failed";
  }
  return ::testing::AssertionSuccess();
}

// A UDP socket on 127.0.0.<host> at a port the kernel picks; -1 when it
// cannot be bound.
inline int socket_on_loopback(int host) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host - 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// First datagrams of real client handshakes (each its own connection ID),
// made without a socket: sent from a plain UDP socket they start handshakes
// that the sender never continues.
class InitialMaker : public zenoh::detail::quic::Carrier {
 public:
  std::vector<uint8_t> make(const zenoh::detail::TlsSettings& tls) {
    using namespace zenoh::detail;
    first_.clear();
    std::string why;
    if (!ctx_) ctx_ = quic::TlsContext::client(tls, &why);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local);
    path.local.addrlen = sizeof local;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote);
    path.remote.addrlen = sizeof remote;
    auto conn = quic::Connection::open(this, ctx_, quic::QuicOptions(), "127.0.0.1", path, &why);
    return first_;
  }
  void send_datagram(const ngtcp2_path&, const uint8_t* data, size_t size) override {
    if (first_.empty()) first_.assign(data, data + size);
  }
  void cid_issued(const ngtcp2_cid&, zenoh::detail::quic::Connection*) override {}
  void cid_retired(const ngtcp2_cid&) override {}
  void wake_at(zenoh::detail::quic::Timestamp) override {}

 private:
  std::shared_ptr<zenoh::detail::quic::TlsContext> ctx_;  // made on first use
  std::vector<uint8_t> first_;
};

}  // namespace zenoh_test
