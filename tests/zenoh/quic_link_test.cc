// quic/ links on their own, ours against ours on 127.0.0.1 with a
// certificate authority made for the run: which peers are accepted and
// refused, bytes in order through small and large windows, the close, and
// peers that stall or flood the listener.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "zenoh/link/quic.h"
#include "zenoh/link/quic_endpoint.h"
#include "zenoh/quic_fixture.h"
#include "zenoh/quic_pair.h"
#include "zenoh/test_support.h"
#include "zenoh/udp_relay.h"

namespace {

using namespace zenoh::detail;
using zenoh_test::carries_data;
using zenoh_test::connect_pair;
using zenoh_test::InitialMaker;
using zenoh_test::Pair;
using zenoh_test::read_exactly;
using zenoh_test::socket_on_loopback;
using zenoh_test::wait_for;

// Reads until the link ends; returns what read_some said last (0 or -1), or
// -2 when it did not end within timeout_ms.
ssize_t read_until_end(Link& link, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t got = link.read_some(buf, sizeof buf, 100);
    if (got == 0 || got == -1) return got;
  }
  return -2;
}

bool localhost_is_ipv4_loopback() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo("localhost", "1", &hints, &res) != 0) return false;
  bool v4 = res->ai_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  freeaddrinfo(res);
  return v4;
}

class QuicLink : public zenoh_test::QuicFixture {};

TEST_F(QuicLink, CertificatesAndAlpnDecideWhoIsAccepted) {
  struct Case {
    const char* what;
    std::string server_cert;
    bool mtls;
    std::string host;
    std::string ca;           // the opener's authority ("" none)
    std::string client_cert;  // "" none
    bool verify_name;
    std::vector<std::string> alpn;  // offered by the opener
    bool up;
  };
  const std::vector<std::string> ours = quic::default_alpn();
  const Case cases[] = {
      {"basic", "named_server", false, "127.0.0.1", "ca1", "", true, ours, true},
      {"DNS name", "named_server", false, "localhost", "ca1", "", true, ours, true},
      {"unknown authority", "named_server", false, "127.0.0.1", "ca2", "", true, ours, false},
      {"server from another authority", "foreign_server", false, "127.0.0.1", "ca1", "", true, ours, false},
      {"no authority configured", "named_server", false, "127.0.0.1", "", "", true, ours, false},
      {"name mismatch", "other_name", false, "127.0.0.1", "ca1", "", true, ours, false},
      {"name check off", "other_name", false, "127.0.0.1", "ca1", "", false, ours, true},
      {"IP host, name only in the CN", "cn_only_ip", false, "127.0.0.1", "ca1", "", true, ours, false},
      {"DNS host, name only in the CN", "cn_only_localhost", false, "localhost", "ca1", "", true, ours, false},
      {"server certificate for client use", "server_for_clients", false, "127.0.0.1", "ca1", "", true, ours, false},
      {"mutual TLS", "named_server", true, "127.0.0.1", "ca1", "purpose_client", true, ours, true},
      {"mutual TLS, client without certificate", "named_server", true, "127.0.0.1", "ca1", "", true, ours, false},
      {"mutual TLS, client from another authority", "named_server", true, "127.0.0.1", "ca1", "foreign_client", true, ours,
       false},
      {"mutual TLS, client certificate for server use", "named_server", true, "127.0.0.1", "ca1", "client_for_servers", true,
       ours, false},
      {"mutual TLS, client certificate without key purpose", "named_server", true, "127.0.0.1", "ca1", "client", true,
       ours, true},
      {"opener offering several stream modes", "named_server", false, "127.0.0.1", "ca1", "", true,
       {"zenoh-ms", "zenoh", "hq-29"}, true},
      {"opener offering the legacy value only", "named_server", false, "127.0.0.1", "ca1", "", true, {"hq-29"}, true},
      {"opener offering a foreign protocol", "named_server", false, "127.0.0.1", "ca1", "", true, {"h3"}, false},
      {"opener offering no protocol", "named_server", false, "127.0.0.1", "ca1", "", true, {}, false},
  };
  const bool dns_ok = localhost_is_ipv4_loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.host == "localhost" && !dns_ok) continue;  // the listener is on 127.0.0.1 only
    auto listener = listen(listener_tls(c.server_cert, c.mtls));
    ASSERT_TRUE(listener);
    quic::QuicOptions opt;
    opt.alpn = c.alpn;
    TlsSettings tls = opener_tls(c.ca, c.client_cert, c.verify_name);
    if (c.mtls && c.client_cert.empty()) tls.enable_mtls = false;
    Pair p = connect_pair(*listener, c.host, tls, opt);
    if (c.up) {
      EXPECT_TRUE(carries_data(p));
    } else {
      EXPECT_FALSE(p.opener) << "the link opened";
      EXPECT_FALSE(p.acceptor) << "the listener accepted";
      EXPECT_FALSE(p.why.empty());
    }
  }
}

TEST_F(QuicLink, RefusalsSayWhy) {
  struct Case {
    const char* what;
    std::string server_cert;
    bool mtls;
    TlsSettings tls;
    std::vector<std::string> alpn;
    const char* says;
  };
  const Case cases[] = {
      {"server name", "other_name", false, opener_tls("ca1"), quic::default_alpn(),
       "server certificate refused: the certificate does not name '127.0.0.1'"},
      {"missing client certificate", "named_server", true, opener_tls("ca1"), quic::default_alpn(),
       "refused by the peer: TLS alert"},
      {"foreign protocol", "named_server", false, opener_tls("ca1"), {"h3"}, "refused by the peer: TLS alert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = listen(listener_tls(c.server_cert, c.mtls));
    ASSERT_TRUE(listener);
    quic::QuicOptions opt;
    opt.alpn = c.alpn;
    Pair p = connect_pair(*listener, "127.0.0.1", c.tls, opt);
    ASSERT_FALSE(p.opener);
    EXPECT_NE(p.why.find(c.says), std::string::npos) << p.why;
  }
}

TEST(QuicNames, WildcardCoversExactlyOneLeftMostLabel) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"router.example", "router.example", true},      {"Router.Example", "router.EXAMPLE", true},
      {"router.example", "router.example.", true},     {"router.example", "other.example", false},
      {"*.example.org", "a.example.org", true},        {"*.example.org", "example.org", false},
      {"*.example.org", "a.b.example.org", false},     {"*.org", "example.org", false},
      {"a*.example.org", "ab.example.org", false},     {"*", "example", false},
      {"", "example", false},                          {"router.example", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quic::dns_name_matches(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
  }
}

TEST_F(QuicLink, BatchesArriveIntactAndInOrderBothWays) {
  struct Case {
    const char* what;
    size_t batches;
    size_t payload;      // bytes after the 2-byte length
    size_t piece;        // write_all size (0: one write per batch)
    uint64_t window;     // receive window of each side
    int drop_every;      // the path loses every Nth datagram (0: none)
  };
  const Case cases[] = {
      {"largest batches", 40, 65533, 0, 1 << 20, 0},
      {"largest batches through a 64 KiB window", 40, 65533, 0, 64 * 1024, 0},
      {"batches written in small pieces", 40, 65533, 1000, 1 << 20, 0},
      {"many small batches", 5000, 68, 0, 1 << 20, 0},
      // Lost packets are sent again from the queued bytes, which must not
      // have moved or been reused meanwhile.
      {"largest batches over a path losing one datagram in 20", 20, 65533, 0, 1 << 20, 20},
      {"small batches over a path losing one datagram in 7", 2000, 68, 0, 1 << 20, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quic::QuicOptions opt;
    opt.stream_window = c.window;
    auto listener = listen(listener_tls("named_server"), opt);
    ASSERT_TRUE(listener);
    zenoh_test::UdpRelay relay(listener->port());
    Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), opt, 4000, relay.port());
    ASSERT_TRUE(p.opener && p.acceptor) << p.why;
    relay.drop_every(c.drop_every);
    auto batch = [&](size_t i) {
      std::vector<uint8_t> b(2 + c.payload);
      b[0] = static_cast<uint8_t>(c.payload & 0xff);
      b[1] = static_cast<uint8_t>(c.payload >> 8);
      for (size_t k = 2; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
      return b;
    };
    auto send_all = [&](Link& link) {
      for (size_t i = 0; i < c.batches; ++i) {
        std::vector<uint8_t> b = batch(i);
        size_t step = c.piece ? c.piece : b.size();
        for (size_t off = 0; off < b.size(); off += step) {
          if (!link.write_all(b.data() + off, std::min(step, b.size() - off))) return false;
        }
      }
      return true;
    };
    auto receive_all = [&](Link& link) {
      std::vector<uint8_t> got(2 + c.payload);
      for (size_t i = 0; i < c.batches; ++i) {
        if (!read_exactly(link, got.data(), got.size())) return false;
        if (got != batch(i)) return false;
      }
      return true;
    };
    auto a_sends = std::async(std::launch::async, [&] { return send_all(*p.opener); });
    auto b_sends = std::async(std::launch::async, [&] { return send_all(*p.acceptor); });
    auto a_gets = std::async(std::launch::async, [&] { return receive_all(*p.opener); });
    EXPECT_TRUE(receive_all(*p.acceptor)) << "opener to acceptor";
    EXPECT_TRUE(a_gets.get()) << "acceptor to opener";
    EXPECT_TRUE(a_sends.get());
    EXPECT_TRUE(b_sends.get());
  }
}

TEST_F(QuicLink, LinksSharingAListenerSocketEachGetTheirBytes) {
  // The listener's readers share one socket: whichever waits on it hands
  // the others their bytes.
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  std::vector<Pair> pairs(3);
  for (Pair& p : pairs) {
    p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"));
    ASSERT_TRUE(p.opener && p.acceptor) << p.why;
  }
  constexpr size_t kBatches = 500;
  auto batch = [](size_t link, size_t i) {
    return std::vector<uint8_t>{4, 0, static_cast<uint8_t>(link), static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8),
                                0x5a};
  };
  std::vector<std::future<bool>> readers;
  for (size_t l = 0; l < pairs.size(); ++l) {
    readers.push_back(std::async(std::launch::async, [&, l] {
      uint8_t got[6];
      for (size_t i = 0; i < kBatches; ++i) {
        if (!read_exactly(*pairs[l].acceptor, got, sizeof got) || std::vector<uint8_t>(got, got + 6) != batch(l, i)) {
          return false;
        }
      }
      return true;
    }));
  }
  for (size_t i = 0; i < kBatches; ++i) {
    for (size_t l = 0; l < pairs.size(); ++l) {
      std::vector<uint8_t> b = batch(l, i);
      ASSERT_TRUE(pairs[l].opener->write_all(b.data(), b.size()));
    }
  }
  for (size_t l = 0; l < readers.size(); ++l) EXPECT_TRUE(readers[l].get()) << "link " << l;
  // Then one reader alone, and the others' links still carry data.
  const uint8_t ping[] = {4, 0, 'p', 'i', 'n', 'g'};
  uint8_t got[6];
  ASSERT_TRUE(pairs[1].opener->write_all(ping, sizeof ping));
  EXPECT_TRUE(read_exactly(*pairs[1].acceptor, got, sizeof got));
  EXPECT_TRUE(carries_data(pairs[2]));
}

TEST_F(QuicLink, CloseDeliversTheLastBytesThenEndsTheStream) {
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"));
  ASSERT_TRUE(p.opener && p.acceptor) << p.why;
  const uint8_t close_batch[] = {0x02, 0x00, 0x03, 0x00};
  ASSERT_TRUE(p.opener->write_all(close_batch, sizeof close_batch));
  p.opener->shutdown();
  uint8_t got[4];
  ASSERT_TRUE(read_exactly(*p.acceptor, got, sizeof got));
  EXPECT_EQ(std::memcmp(got, close_batch, sizeof got), 0);
  EXPECT_EQ(read_until_end(*p.acceptor, 3000), 0) << "a normal close reads as the end of the stream";
  // After shutdown() every call fails at once.
  EXPECT_EQ(p.opener->read_some(got, sizeof got, 1000), -1);
  EXPECT_FALSE(p.opener->write_all(close_batch, sizeof close_batch));
  EXPECT_EQ(p.opener->try_write(close_batch, sizeof close_batch), -1);
  // The listener forgets the connection.
  p.acceptor.reset();
  EXPECT_TRUE(wait_for([&] { return listener->connection_count() == 0; }, 3000));
}

TEST_F(QuicLink, ShutdownWakesABlockedReaderAndWriter) {
  quic::QuicOptions opt;
  opt.send_limit = 64 * 1024;
  auto listener = listen(listener_tls("named_server"), opt);
  ASSERT_TRUE(listener);
  Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), opt);
  ASSERT_TRUE(p.opener && p.acceptor) << p.why;
  // The acceptor never reads: the opener's writer fills the window and the
  // send limit, then waits.
  std::atomic<bool> writer_done{false}, reader_done{false};
  std::thread writer([&] {
    std::vector<uint8_t> big(60000, 1);
    while (p.opener->write_all(big.data(), big.size())) {
    }
    writer_done = true;
  });
  std::thread reader([&] {
    uint8_t b[16];
    p.opener->read_some(b, sizeof b, -1);
    reader_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(writer_done.load());
  p.opener->shutdown();
  EXPECT_TRUE(wait_for([&] { return writer_done.load() && reader_done.load(); }, 3000));
  writer.join();
  reader.join();
}

TEST_F(QuicLink, SilentPeerIsLostAfterTheIdleTimeout) {
  quic::QuicOptions opt;
  opt.idle_timeout_ms = 1000;
  auto listener = listen(listener_tls("named_server"), opt);
  ASSERT_TRUE(listener);
  zenoh_test::UdpRelay relay(listener->port());
  Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), opt, 4000, relay.port());
  ASSERT_TRUE(carries_data(p));
  relay.set_silent(true);
  // Both ends notice on their own, as a lost link, within a few idle times.
  auto opener_end = std::async(std::launch::async, [&] { return read_until_end(*p.opener, 8000); });
  EXPECT_EQ(read_until_end(*p.acceptor, 8000), -1);
  EXPECT_EQ(opener_end.get(), -1);
  EXPECT_TRUE(wait_for([&] { return listener->connection_count() == 0; }, 3000));
}

TEST_F(QuicLink, ClientThatNeverOpensItsStreamHoldsNothingUp) {
  quic::QuicOptions listener_opt;
  listener_opt.stream_wait_ms = 500;
  auto listener = listen(listener_tls("named_server"), listener_opt);
  ASSERT_TRUE(listener);
  std::string why;
  auto silent = zenoh_test::connect_without_stream(*listener, opener_tls("ca1"), &why);
  ASSERT_TRUE(silent) << why;  // the handshake itself completes
  // A second client is served while the first one waits.
  Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"));
  EXPECT_TRUE(carries_data(p));
  // The silent one is closed by the listener, which then holds only the
  // connection it accepted.
  EXPECT_NE(read_until_end(*silent, 5000), -2);
  EXPECT_TRUE(wait_for([&] { return listener->connection_count() == 1; }, 3000));
}

// Datagrams too short to hold a QUIC header, or shaped like a version
// negotiation, as anyone can send them to a listener and, from the
// listener's address, to an opener.
std::vector<std::vector<uint8_t>> malformed_datagrams() {
  // Version 0, our connection ID length, an 8-byte source ID, then the
  // versions offered.
  std::vector<uint8_t> vn = {0x80, 0, 0, 0, 0, static_cast<uint8_t>(quic::kCidLength)};
  for (size_t i = 0; i < quic::kCidLength; ++i) vn.push_back(0x5c);
  vn.push_back(8);
  for (size_t i = 0; i < 8; ++i) vn.push_back(0x17);
  for (uint8_t b : {0x1a, 0x2a, 0x3a, 0x4a, 0xff, 0x00, 0x00, 0x1d}) vn.push_back(b);
  std::vector<uint8_t> vn_listing_v1 = vn;
  for (uint8_t b : {0, 0, 0, 1}) vn_listing_v1.push_back(b);
  return {
      {},                                                         // empty
      {0x40},                                                     // one byte, short form
      {0xc0},                                                     // one byte, long form
      std::vector<uint8_t>(quic::kCidLength, 0x41),               // short header without room for its ID
      {0xc0, 0, 0, 0, 1, 8},                                      // long header cut before its IDs
      {0xc0, 0, 0, 0, 1, 20, 1, 2, 3},                            // long header cut inside its IDs
      vn,
      vn_listing_v1,
  };
}

TEST_F(QuicLink, MalformedDatagramsAreDroppedOnBothSides) {
  const std::vector<std::vector<uint8_t>> junk = malformed_datagrams();
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = zenoh_test::loopback(listener->port());
  for (const auto& d : junk) ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  // The opener gets the same before the listener's first answer (its
  // handshake under way) and again once linked.
  zenoh_test::UdpRelay relay(listener->port());
  relay.inject_before_next_reply(junk);
  Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), {}, 4000, relay.port());
  ASSERT_TRUE(carries_data(p));
  relay.inject_before_next_reply(junk);
  EXPECT_TRUE(carries_data(p));
  EXPECT_EQ(relay.injected(), 2 * junk.size());
  // The listener still takes new clients.
  Pair q = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"));
  EXPECT_TRUE(carries_data(q));
  EXPECT_EQ(listener->connection_count(), 2u);
}

TEST_F(QuicLink, FloodOfHandshakesAndJunkStaysBounded) {
  quic::QuicOptions opt;
  opt.handshake_timeout_ms = 1000;
  auto listener = listen(listener_tls("named_server"), opt);
  ASSERT_TRUE(listener);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = zenoh_test::loopback(listener->port());
  InitialMaker maker;
  size_t most = 0;
  for (uint32_t n = 0; n < 200; ++n) {
    std::vector<uint8_t> pkt = maker.make(opener_tls("ca1"));
    ASSERT_GE(pkt.size(), 1200u);
    if (n % 4 == 1) pkt.resize(n % pkt.size());                  // cut short
    if (n % 4 == 2) pkt[pkt.size() / 2] ^= 0x5a;                 // damaged
    if (n % 8 == 3) pkt.assign(65000, static_cast<uint8_t>(n));  // oversized junk
    ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n % 10 == 0) most = std::max(most, listener->connection_count());
  }
  ::close(fd);
  ASSERT_TRUE(wait_for([&] { return listener->connection_count() > 0; }, 2000)) << "no handshake started";
  most = std::max(most, listener->connection_count());
  // None came with a token: only as many as one address is taken at its
  // word for, the others were answered with a Retry.
  EXPECT_LE(most, quic::Endpoint::kRetryAbovePerAddress);
  // The half-open handshakes time out and a real client gets through.
  EXPECT_TRUE(wait_for([&] { return listener->connection_count() == 0; }, 5000));
  Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"));
  EXPECT_TRUE(carries_data(p));
}

// An Initial packet of full size that no key opens: random connection IDs
// and payload behind a valid long header.
std::vector<uint8_t> junk_initial(std::mt19937& rng) {
  std::vector<uint8_t> p = {0xc3, 0, 0, 0, 1};
  size_t dcid_len = 8 + rng() % 13;
  p.push_back(static_cast<uint8_t>(dcid_len));
  for (size_t i = 0; i < dcid_len; ++i) p.push_back(static_cast<uint8_t>(rng()));
  p.push_back(8);
  for (size_t i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(rng()));
  p.push_back(0);  // no token
  size_t rest = 1200 - p.size() - 2;
  p.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));  // length, 2-byte form
  p.push_back(static_cast<uint8_t>(rest & 0xff));
  while (p.size() < 1200) p.push_back(static_cast<uint8_t>(rng()));
  return p;
}

TEST_F(QuicLink, UnansweredHandshakesAndJunkInitialsLockNobodyOut) {
  // The listener keeps its real handshake time-out: each unanswered
  // handshake would hold its slot for 10 s.
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  sockaddr_in to = zenoh_test::loopback(listener->port());
  constexpr int kHosts = 8;  // the senders' addresses: 127.0.0.1 to 127.0.0.8
  // 2000 clients each send the first packet of a real handshake from its
  // own port, then vanish.
  InitialMaker maker;
  std::vector<std::vector<uint8_t>> initials;
  for (int n = 0; n < 2000; ++n) {
    initials.push_back(maker.make(opener_tls("ca1")));
    ASSERT_GE(initials.back().size(), 1200u);
  }
  size_t most = 0;
  for (int n = 0; n < 2000; ++n) {
    int fd = socket_on_loopback(1 + n % kHosts);
    ASSERT_GE(fd, 0) << "cannot bind to 127.0.0." << 1 + n % kHosts;
    ::sendto(fd, initials[n].data(), initials[n].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    // Paced so that the listener's socket buffer takes them all.
    if (n % 20 == 19) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      most = std::max(most, listener->connection_count());
    }
  }
  // Then, for 10 s, Initials that no key opens, from many ports.
  std::atomic<size_t> junk_sent{0};
  std::thread flood([&] {
    std::mt19937 rng(7);
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) fds.push_back(socket_on_loopback(1 + i % kHosts));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
      std::vector<uint8_t> p = junk_initial(rng);
      ::sendto(fds[n % fds.size()], p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++junk_sent;
      if (n % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : fds) ::close(fd);
  });
  // Legitimate clients, one early in the flood and one later, each link
  // within 2 s and carry data.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "early in the flood" : "late in the flood");
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 1000 : 4000));
    Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), {}, 2000);
    EXPECT_TRUE(carries_data(p));
    most = std::max(most, listener->connection_count());
  }
  flood.join();
  EXPECT_GT(junk_sent.load(), 1000u);
  // Never more than the handshakes taken at an address's word (none came
  // with a token), plus the links accepted.
  EXPECT_LE(most, quic::Endpoint::kRetryAbove + 2);
}

TEST_F(QuicLink, ClientsStalledAfterTheirHandshakeGiveWayToNewOnes) {
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  // More clients from one address than it may hold unfinished; each
  // completes the handshake (answering the Retry on the way) and stalls.
  std::vector<std::unique_ptr<Link>> stalled;
  for (size_t i = 0; i < quic::Endpoint::kMaxUnacceptedPerAddress + 4; ++i) {
    std::string why;
    stalled.push_back(zenoh_test::connect_without_stream(*listener, opener_tls("ca1"), &why));
    ASSERT_TRUE(stalled.back()) << "client " << i << ": " << why;
    EXPECT_LE(listener->connection_count(), quic::Endpoint::kMaxUnacceptedPerAddress);
  }
  // A new client gets in, evicting the oldest one.
  Pair p = connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), {}, 2000);
  EXPECT_TRUE(carries_data(p));
  // It took the slot of a stalled one: the listener holds the full number
  // of stalled clients less one, and the link.
  EXPECT_EQ(listener->connection_count(), quic::Endpoint::kMaxUnacceptedPerAddress);
  // The five oldest were closed by the listener, the newest still wait.
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(read_until_end(*stalled[i], 3000), -2) << "client " << i;
  EXPECT_EQ(read_until_end(*stalled.back(), 200), -2);
}

}  // namespace
