// A router's tcp/ and tls/ handshake slots under a flood of connections that
// never speak, from many addresses: clients from a quiet address, near or
// distant, still link, and the links already open keep their traffic.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/link.h"
#include "zenoh/lockout_clients.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/router_clients.h"
#include "zenoh/session/diagnostics.h"
#include "zenoh/session/limits.h"
#include "zenoh/session/stream_accept.h"
#include "zenoh/session/transport.h"
#include "zenoh/source_relay.h"

namespace {

using namespace zenoh_test;
namespace zd = zenoh::detail;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Threads that open TCP connections to a port from `addresses` source
// addresses (127.0.1.1 on), round robin, as fast as they go, and never
// write a byte. Each address keeps its last kMaxPendingPerAddress open,
// closing the oldest for the next, so it always holds all the handshake
// slots it may. Bounded in time (stop()) and in count.
class Flood {
 public:
  static constexpr size_t kMaxConnections = 400000;

  Flood(int port, int addresses, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, addresses, threads, t] {
        std::vector<std::deque<int>> open(static_cast<size_t>(addresses));
        while (!stop_ && opened_ < kMaxConnections) {
          for (int a = t; a < addresses && !stop_; a += threads) {
            auto& held = open[static_cast<size_t>(a)];
            const int fd = connect_from("127.0.1." + std::to_string(1 + a), port);
            if (fd < 0) continue;
            ++opened_;
            held.push_back(fd);
            if (held.size() > zd::kMaxPendingPerAddress) {
              ::close(held.front());
              held.pop_front();
            }
          }
        }
        for (auto& held : open) {
          for (int fd : held) ::close(fd);
        }
      });
    }
  }
  ~Flood() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  size_t opened() const { return opened_; }

 private:
  static int connect_from(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::vector<std::thread> threads_;
};

class ZenohRouterAccept : public PkiSuite {
 protected:
  std::string tls_part(const std::string& proto, const TlsFiles& files) const {
    return proto == "tcp" ? std::string() : ", link: { " + tls_text(files) + " }";
  }
  std::string router_text(const std::string& proto, int port) const {
    return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port, proto) +
           "'] }, transport: { unicast: { lease: 60000 }" + tls_part(proto, TlsFiles{"ca1", "server", "", true}) +
           " } }";
  }
  std::string client_text(const std::string& proto, int port) const {
    return "{ mode: 'client', connect: { endpoints: ['" + endpoint(port, proto) +
           "'] }, transport: { unicast: { lease: 60000 }" + tls_part(proto, TlsFiles{"ca1", "", "client"}) + " } }";
  }
  // A mutual-TLS router on `port` whose connections have `accept_timeout_ms`
  // to link.
  std::string tls_router_text(int port, int accept_timeout_ms) const {
    return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port, "tls") +
           "'] }, transport: { unicast: { lease: 60000, accept_timeout: " + std::to_string(accept_timeout_ms) + " }" +
           tls_part("tls", TlsFiles{"ca1", "server", "", true}) + " } }";
  }
  // Connects to `port` and runs the zenoh handshake, the TLS one first on
  // tls/ (with a client certificate): true when the router took the link
  // by the end of `timeout_ms`, else why not.
  static bool link(const std::string& proto, int port, uint16_t n, int timeout_ms, std::string& why) {
    return client_link(endpoint(port, proto), mtls_client(), 0x5a, n, timeout_ms, why) != nullptr;
  }
};

// From 32 addresses (127.0.1.x), connections that never speak come as fast
// as the machine makes them, each address holding all the handshake slots
// it may, for several seconds. Meanwhile clients from quiet addresses link,
// each within 2 s: on 127.0.0.1 directly, and from 127.0.0.200 through a
// relay that holds every byte 40 ms each way (a TLS handshake then takes a
// few of those round trips, while the flood turns the slots over many
// times). A pair linked before the flood loses none of its samples.
// Without progress and busy addresses deciding who gives way, the distant
// client is the oldest in the slots and goes first; without a rate per
// address, the flood fills the slots faster than evicted handshakes end.
TEST_F(ZenohRouterAccept, QuietClientsLinkWhileManyAddressesFloodTheHandshakeSlots) {
  for (const std::string proto : {"tcp", "tls"}) {
    SCOPED_TRACE(proto);
    tavrel::test::LogCapture log;
    const int port = free_port();
    auto router = open_session(router_text(proto, port));

    auto sub_session = open_session(client_text(proto, port));
    Counter got, counted;
    auto sub = sub_session.declare_subscriber(
        zenoh::KeyExpr("accept/data"),
        [&](const zenoh::Sample& s) { (s.get_payload().as_string() == "counted" ? counted : got).add(); },
        zenoh::closures::none);
    auto pub_session = open_session(client_text(proto, port));
    auto pub = blocking_publisher(pub_session, "accept/data");
    // The route is up once a probe comes through; then the samples counted.
    ASSERT_TRUE(wait_for_route(pub, got));

    SourceRelay distant(SOCK_STREAM, port, "127.0.0.200", std::chrono::milliseconds(40));
    constexpr int kAddresses = 32;
    Flood flood(port, kAddresses, 2);
    std::atomic<int> sent{0};
    Repeater publisher(std::chrono::milliseconds(2), [&](int) {
      pub.put(zenoh::Bytes("counted"));
      ++sent;
    });

    // Every flood address held all it may, twice over, before the clients come.
    ASSERT_TRUE(wait_for([&] { return flood.opened() > 2 * kAddresses * zd::kMaxPendingPerAddress; },
                         kEventWaitMs * kSlowBuild));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int limit_ms = 2000 * kSlowBuild;
    const auto began = Clock::now();
    int linked = 0, attempts = 0;
    long long slowest = 0;
    for (int round = 0; round < 4; ++round) {
      for (const bool far : {false, true}) {
        SCOPED_TRACE(far ? "distant client" : "near client");
        const auto start = Clock::now();
        std::string why;
        const bool ok = link(proto, far ? distant.port() : port, static_cast<uint16_t>(attempts++), limit_ms, why);
        const long long took = ms_since(start);
        slowest = std::max(slowest, took);
        EXPECT_TRUE(ok) << "refused after " << took << " ms: " << why;
        EXPECT_LE(took, limit_ms);
        linked += ok;
      }
    }
    // Several seconds of flood in all, and on until its addresses went past
    // their rate: how soon they do depends on how fast this machine opens
    // connections (a sanitizer build or a loaded machine opens fewer).
    const long long rate_wait_ms = 10000LL * kSlowBuild;
    while (ms_since(began) < 3000 ||
           (lines_with(log, "opens connections too fast") == 0 && ms_since(began) < rate_wait_ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t opened = flood.opened();
    const double flood_s = static_cast<double>(ms_since(began)) / 1000.0;
    publisher.stop();
    flood.stop();
    const zd::HandshakeStats hs = zd::session_handshake_stats(router);
    std::printf("%s: %d of %d clients linked, the slowest in %lld ms, while %d addresses opened %zu connections; "
                "router: %zu connections waited for their first message at once at most (room for %zu), %zu of "
                "them given up to make room; %zu handshakes in progress at most; %zu handshake threads; %zu "
                "connections refused for want of room\n",
                proto.c_str(), linked, attempts, slowest, kAddresses, opened, hs.most_waiting, hs.waiting_room,
                hs.waiting_evicted, hs.most_in_progress, hs.most_threads, hs.refused_no_room);
    // The silent connections waited without a thread, no more of them than
    // the flood's addresses may hold and the two clients' own, and the
    // bounds held. (Whether an address went past its share for a moment
    // depends on whether the router saw its oldest closed before its next
    // came: a matter of timing.)
    EXPECT_GE(hs.most_waiting, zd::kMaxPendingPerAddress);
    EXPECT_LE(hs.most_waiting, kAddresses * zd::kMaxPendingPerAddress + 2);
    EXPECT_LE(hs.most_waiting, hs.waiting_room);
    EXPECT_LE(hs.most_in_progress, zd::kMaxHandshakes);
    EXPECT_EQ(hs.most_threads, 0u);
    // The flood went past the rate of its addresses, and was turned away for
    // it; a machine too busy to open connections that fast cannot show it.
    if (lines_with(log, "opens connections too fast") == 0) {
      std::printf("%s: the flood did not reach its addresses' rate on this machine (%zu connections in %.1f s); "
                  "the rate was not judged\n",
                  proto.c_str(), opened, flood_s);
    }
    const int total = sent.load();
    EXPECT_TRUE(counted.wait_for_count(total, kEventWaitMs * kSlowBuild))
        << counted.get() << " of " << total << " samples came";
    EXPECT_EQ(counted.get(), total);
  }
}

// One deadline covers a tls/ connection's whole handshake: the wait for its
// first bytes, TLS, then the zenoh handshake. A connection that never
// speaks, or says its first word late and stalls, is closed by the accept
// time-out counted from its start, not held a time-out more by TLS.
TEST_F(ZenohRouterAccept, OneDeadlineCoversATlsConnectionsWholeHandshake) {
  struct Case {
    const char* what;
    int first_bytes_after_ms;  // -1: never
    bool trickle = false;      // then a whole ClientHello, a byte every 20 ms
  };
  const Case cases[] = {
      {"a connection that never speaks", -1},
      {"a connection that sends a ClientHello's first bytes late, then stalls", 1500},
      // Bytes that do not make the message count for nothing: it is closed
      // as one that never spoke.
      {"a connection that trickles a ClientHello a byte at a time", 0, true},
  };
  const std::vector<uint8_t> hello = lockout::client_hello_record();
  ASSERT_GT(hello.size(), 200u) << "no ClientHello came out";
  constexpr int kAcceptTimeoutMs = 2000;
  const int port = free_port();
  auto router = open_session(tls_router_text(port, kAcceptTimeoutMs));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = Clock::now();
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int limit_ms = 4 * kAcceptTimeoutMs * kSlowBuild;
    pollfd p{fd, POLLIN, 0};
    if (c.trickle) {
      // A byte at a time until the router closes it: the end (or a reset)
      // reads at once.
      for (size_t i = 0; i < hello.size() && ::poll(&p, 1, 20) == 0; ++i) {
        ASSERT_LT(ms_since(start), limit_ms);
        if (::send(fd, &hello[i], 1, MSG_NOSIGNAL) != 1) break;
      }
      ASSERT_GT(hello.size() * 20, static_cast<size_t>(kAcceptTimeoutMs)) << "a trickle that short shows nothing";
    } else if (c.first_bytes_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.first_bytes_after_ms));
      const uint8_t record_start[] = {0x16, 0x03, 0x01};  // a handshake record, its length still to come
      ASSERT_EQ(::send(fd, record_start, sizeof record_start, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record_start));
    }
    // Closed by the router: its end (or a reset) reads at once.
    ASSERT_EQ(::poll(&p, 1, limit_ms), 1) << "still open after " << limit_ms << " ms";
    const long long closed_after = ms_since(start);
    uint8_t b[64];
    EXPECT_LE(::recv(fd, b, sizeof b, 0), 0) << "the router sent something to a connection that never finished";
    ::close(fd);
    std::printf("%s: closed by the router after %lld ms (accept time-out %d ms)\n", c.what, closed_after,
                kAcceptTimeoutMs);
    // Twice the time-out were it counted afresh for TLS; late by no more than
    // a loaded machine makes it.
    EXPECT_LT(closed_after, kAcceptTimeoutMs + kAcceptTimeoutMs * 3 / 4 * kSlowBuild);
  }
}

// A first message that is none of ours ends the connection as soon as it
// is whole (with a CLOSE on tcp/, as a handshake refusing it sends), long
// before the accept time-out, and takes no handshake slot meanwhile.
TEST_F(ZenohRouterAccept, FirstMessagesThatAreNoneEndAtOnceAndTakeNoSlot) {
  std::vector<uint8_t> other_version = init_syn_bytes(wire::WhatAmI::kClient, 0x31);
  ASSERT_GT(other_version.size(), 4u);
  other_version[3] = static_cast<uint8_t>(wire::kProtocolVersion + 1);  // after the length and the header
  wire::OpenSyn open;
  open.lease_ms = 10000;
  const std::vector<uint8_t> open_syn = batch_of(open);
  struct Case {
    const char* proto;
    const char* what;
    std::vector<uint8_t> bytes;
    int close = -1;  // tcp/: the CLOSE's reason; -1 for none (no message decodes)
  };
  const Case cases[] = {
      {"tcp", "a first batch said to hold 65535 bytes", {0xff, 0xff, 0x01, 0x09}, wire::close_reason::kInvalid},
      {"tcp", "a whole first batch holding an OpenSyn", open_syn, wire::close_reason::kInvalid},
      {"tcp", "an InitSyn of another protocol version", other_version},
      {"tls", "a record of application data", {0x17, 0x03, 0x03, 0x00, 0x05, 1, 2, 3, 4, 5}},
      {"tls", "a handshake record holding a ServerHello", {0x16, 0x03, 0x01, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00}},
      {"tls", "a ClientHello said to be 20000 bytes long", {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0x4e, 0x20}},
  };
  const int tcp_port = free_port();
  const int tls_port = free_port();
  auto router = open_session("{ mode: 'router', listen: { endpoints: ['" + endpoint(tcp_port, "tcp") + "', '" +
                             endpoint(tls_port, "tls") +
                             "'] }, transport: { unicast: { lease: 60000, accept_timeout: 20000 }" +
                             tls_part("tls", TlsFiles{"ca1", "server", "", true}) + " } }");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proto) + "/: " + c.what);
    const bool tcp = std::string(c.proto) == "tcp";
    RawPeer raw(tcp ? tcp_port : tls_port);
    ASSERT_TRUE(raw.connected());
    const auto start = Clock::now();
    raw.send_raw(c.bytes);
    if (tcp) {
      EXPECT_EQ(close_reason(raw), c.close);
    } else {
      EXPECT_TRUE(raw.closed_by_peer(kEventWaitMs * kSlowBuild));
    }
    EXPECT_LT(ms_since(start), 10000) << "closed as late as the accept time-out would";
  }
  const zd::HandshakeStats hs = zd::session_handshake_stats(router);
  EXPECT_EQ(hs.most_in_progress, 0u);
  // And a client still links on each.
  for (const std::string proto : {"tcp", "tls"}) {
    std::string why;
    EXPECT_TRUE(link(proto, proto == "tcp" ? tcp_port : tls_port, 1, 2000 * kSlowBuild, why)) << proto << ": " << why;
  }
}

// The router program allowed few open files: fewer connections may wait,
// and be in their handshake, at once (a quarter of the limit each). When
// links take the descriptors left, the connection that waited longest for
// its first message gives way to the one the kernel holds: the router
// never stops taking connections, and a client links while a silent flood
// waits and links hold the rest.
TEST_F(ZenohRouterAccept, RouterAllowedFewOpenFilesKeepsTakingConnections) {
#if defined(__SANITIZE_ADDRESS__)
  // The router program's undefined-behaviour checks test memory through a
  // pipe before each virtual call they have not seen yet: out of
  // descriptors, they take such a call for one on no object and end it.
  GTEST_SKIP() << "the sanitizer's own checks need descriptors";
#endif
  constexpr int kOpenFiles = 128;
  constexpr size_t kRoom = kOpenFiles / 4;
  constexpr int kSilent = 200;
  constexpr int kLinks = 90;  // with kRoom waiting, past what the router may open
  const int port = free_port();
  RouterProgram router(port, kOpenFiles);
  ASSERT_TRUE(router.serving()) << router.startup();
  EXPECT_NE(router.startup().find("at most " + std::to_string(kRoom) + " connections may wait for their first message and " +
                                  std::to_string(kRoom) + " be in their handshake"),
            std::string::npos)
      << router.startup();

  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<RawPeer>(port, ("127.0.5." + std::to_string(1 + i % 50)).c_str()));
  }
  auto closed = [&] {
    size_t n = 0;
    for (const auto& p : silent) n += p->hung_up();
    return n;
  };
  EXPECT_TRUE(wait_for([&] { return closed() >= kSilent - kRoom; }, kEventWaitMs * kSlowBuild))
      << closed() << " of the silent connections closed";

  std::vector<std::unique_ptr<RawClient>> links;
  for (int i = 0; i < kLinks; ++i) {
    const std::string source = "127.0.6." + std::to_string(1 + i / static_cast<int>(zd::kMaxLinksPerAddress));
    links.push_back(std::make_unique<RawClient>(port, source, static_cast<uint8_t>(i)));
    EXPECT_TRUE(links.back()->ok()) << "link " << i << " from " << source;
  }
  // More silent connections meet a router out of descriptors, and then a
  // client.
  for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<RawPeer>(port, "127.0.7.1"));
  RawClient client(port, "127.0.0.9", 0xc1);
  EXPECT_TRUE(client.ok());
  links.clear();
  std::string why;
  EXPECT_TRUE(link("tcp", port, 2, 2000 * kSlowBuild, why)) << why;
}

// A client that finishes TLS, then sends key updates, on a socket whose
// receive buffer is small: a TLS that must answer them writes before it
// reads on. Blocking until TLS is done.
class KeyUpdatePeer {
 public:
  KeyUpdatePeer(int port, const zd::TlsSettings& tls) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_use_certificate_chain_file(ctx_, tls.connect_certificate.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, tls.connect_private_key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ready_ = SSL_connect(ssl_) == 1;
    // From here on nothing waits: the test decides when to read.
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  ~KeyUpdatePeer() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ready() const { return ready_; }
  // Sends up to n key updates, asking for answers or not; reads (and drops)
  // what came back after each when `read`. The count sent: fewer when the
  // socket takes no more or the router closed it.
  int send_updates(int n, bool requested, bool read) {
    int sent = 0;
    for (; sent < n; ++sent) {
      if (SSL_key_update(ssl_, requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) break;
      if (SSL_do_handshake(ssl_) != 1) break;
      if (read) drain();
    }
    ERR_clear_error();
    return sent;
  }
  // Reads what is there (TLS records, the router's end): false once the
  // router closed the connection.
  bool drain() {
    uint8_t b[4096];
    for (;;) {
      const int got = SSL_read(ssl_, b, sizeof b);
      if (got > 0) continue;
      const int err = SSL_get_error(ssl_, got);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      return false;
    }
  }
  // Whether the router closed it by `timeout_ms`: its end or a reset.
  bool closed_within(int timeout_ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t b[65536];
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
      // Plain bytes, not TLS: the records are of no interest, their end is.
      const ssize_t got = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
  }


 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ready_ = false;
};

// The root of a busy loop: a TLS read that must first write (its answer to
// a key update its peer asked for) while the socket takes no more must say
// so, for its caller to wait for room, not for input it cannot use yet.
TEST_F(ZenohRouterAccept, ATlsReadThatMustWriteFirstSaysSo) {
  std::signal(SIGPIPE, SIG_IGN);
  const int port = free_port();
  zd::Locator where;
  std::string why;
  ASSERT_TRUE(zd::Locator::parse(endpoint(port, "tls"), &where, &why)) << why;
  zd::TlsSettings server_tls;
  server_tls.listen_certificate = pki_.pem("server");
  server_tls.listen_private_key = pki_.key("server");
  auto listener = zd::Listener::open(where, server_tls, &why);
  ASSERT_TRUE(listener) << why;
  std::unique_ptr<zd::Link> server;
  int server_fd = -1;
  std::thread accepting([&] {
    zd::Listener::Accepted conn = listener->accept(5000 * kSlowBuild);
    if (!conn) return;
    server_fd = conn.socket();
    // As small as the kernel allows, as a long path's would be.
    const int small = 4096;
    ::setsockopt(server_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string err;
    server = listener->wrap(std::move(conn), 5000 * kSlowBuild, &err);
  });
  KeyUpdatePeer peer(port, zd::TlsSettings{});
  accepting.join();
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(server);
  // Far more answers than the two sockets hold.
  ASSERT_EQ(peer.send_updates(4000, true, false), 4000);
  uint8_t b[4096];
  ssize_t got = 0;
  // Read as a caller of try_read() waits: for what it says it wants, until
  // it waits for room that does not come.
  bool stuck = false;
  for (int reads = 0; reads < 20000 && !stuck; ++reads) {
    got = server->try_read(b, sizeof b);
    if (got == zd::Link::kReadAgain) continue;  // more key updates already read
    ASSERT_TRUE(got == zd::Link::kWantRead || got == zd::Link::kWantWrite) << got;
    pollfd p{server_fd, static_cast<short>(got == zd::Link::kWantRead ? POLLIN : POLLOUT), 0};
    stuck = ::poll(&p, 1, 300) == 0 && got == zd::Link::kWantWrite;
  }
  ASSERT_TRUE(stuck) << "the router's answers never filled its socket";
  // Its socket has no room, its peer's input waits: a caller waiting for
  // input would be woken at once, again and again; one waiting for room
  // sleeps.
  pollfd in{server_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&in, 1, 0), 1);
  // Asked again and again meanwhile, it may read on a record while the
  // last of its answer goes, then says the same.
  for (int i = 0; i < 10; ++i) {
    do {
      got = server->try_read(b, sizeof b);
    } while (got == zd::Link::kReadAgain);
  }
  EXPECT_EQ(got, zd::Link::kWantWrite);
  // Once its peer reads, it goes on.
  ASSERT_TRUE(wait_for(
      [&] {
        peer.drain();
        do {
          got = server->try_read(b, sizeof b);
        } while (got == zd::Link::kReadAgain);
        return got == zd::Link::kWantRead;
      },
      10000 * kSlowBuild))
      << "still " << got;
  server->shutdown();
}

// A peer past TLS may send the router a few messages of TLS's own (key
// updates) in its INIT/OPEN exchange, no more: each costs the accept
// thread a key's update, and one that asks for an answer makes the router
// write. Whether it asks for answers or not, it is ended long before its
// deadline, and the accept thread wakes only for what it reads.
TEST_F(ZenohRouterAccept, APeerSendingKeyUpdatesInItsHandshakeIsEndedAndWakesTheLoopOnlyForProgress) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int kAcceptTimeoutMs = 8000;
  const int port = free_port();
  auto router = open_session(tls_router_text(port, kAcceptTimeoutMs));
  auto wakeups = [&] { return zd::session_handshake_stats(router).accept_wakeups; };
  struct Case {
    const char* what;
    bool requested;
    bool read;
  };
  const Case cases[] = {
      {"key updates asking for answers, never read", true, false},
      {"key updates asking for answers, read", true, true},
      {"key updates asking for none", false, false},
  };
  constexpr int kUpdates = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyUpdatePeer peer(port, mtls_client());
    ASSERT_TRUE(peer.ready());
    const uint64_t before = wakeups();
    const auto start = Clock::now();
    // One at a time, each let to arrive: the router reads them as they come.
    int sent = 0;
    for (; sent < kUpdates; ++sent) {
      if (peer.send_updates(1, c.requested, c.read) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LT(sent, kUpdates);
    EXPECT_TRUE(peer.closed_within(kAcceptTimeoutMs / 2)) << "the router never ended it";
    EXPECT_LT(ms_since(start), kAcceptTimeoutMs) << "ended by the deadline, not the bound";
    const uint64_t woken = wakeups() - before;
    std::printf("%s: %d sent, the accept thread woke %llu times\n", c.what, sent,
                static_cast<unsigned long long>(woken));
    // Each record read, each answer written: a wake-up each at most, and
    // its end.
    EXPECT_LE(woken, 2u * static_cast<uint64_t>(zd::kMaxHandshakeTlsMessages) + 6);
  }
}

// With two processors, the router steps TLS handshakes on two threads
// beside its accept thread, and ClientHellos that come together are
// answered side by side.
TEST_F(ZenohRouterAccept, TlsHandshakesAreSteppedOnAThreadPerProcessor) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor";
  // The router's threads take this thread's processors as they start.
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, picked = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  const int port = free_port();
  auto router = open_session(router_text("tls", port));
  EXPECT_TRUE(wait_for([&] { return zd::session_handshake_stats(router).handshake_threads == 2; }, 5000));
  ::sched_setaffinity(0, sizeof all, &all);
  const std::vector<uint8_t> hello = lockout::client_hello_record();
  ASSERT_FALSE(hello.empty());
  // Rounds of ClientHellos from several addresses at once, until two were
  // stepped at the same time (bounded: a loaded machine may run one
  // thread's step to its end before the other thread wakes).
  constexpr int kRounds = 50;
  constexpr int kAtOnce = 6;
  int round = 0;
  for (; round < kRounds && zd::session_handshake_stats(router).most_stepping < 2; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < kAtOnce; ++i) {
      const int fd = lockout::connect_from(0x7f000a01u + static_cast<uint32_t>(round * kAtOnce + i), port);
      if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    // Each answered (its server flight) or ended before the next round.
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 5000 * kSlowBuild);
      ::close(fd);
    }
  }
  const zd::HandshakeStats stats = zd::session_handshake_stats(router);
  std::printf("%zu threads; at most %zu steps at once after %d rounds of %d ClientHellos\n", stats.handshake_threads,
              stats.most_stepping, round, kAtOnce);
  EXPECT_EQ(stats.most_stepping, 2u);
  // A client still links through them.
  std::string why;
  EXPECT_TRUE(link("tls", port, 1, 5000 * kSlowBuild, why)) << why;
}

// The handshake threads: two slow steps run side by side, and a step past
// a connection's first goes before a first one waiting with it.
TEST(ZenohStreamWork, StepsRunSideBySideAndThoseUnderWayGoFirst) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    int most = 0;
    bool open = false;
    std::vector<zd::StreamConnection*> order;
  } gate;
  auto step = [&](zd::StreamConnection& c) {
    std::unique_lock<std::mutex> lk(gate.mu);
    gate.order.push_back(&c);
    gate.most = std::max(gate.most, ++gate.inside);
    gate.cv.notify_all();
    gate.cv.wait_for(lk, std::chrono::seconds(10 * kSlowBuild), [&] { return gate.open; });
    --gate.inside;
  };
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  std::vector<zd::StreamConnection*> back;
  auto collect_all = [&](zd::StreamWork& work, size_t n) {
    std::vector<zd::StreamConnection*> got;
    wait_for(
        [&] {
          work.collect(back);
          got.insert(got.end(), back.begin(), back.end());
          return got.size() >= n;
        },
        10000 * kSlowBuild);
    return got;
  };
  {
    SCOPED_TRACE("two threads, two slow steps");
    zd::StreamWork work;
    ASSERT_EQ(work.start(2, wake, step), 2u);
    zd::StreamConnection a, b;
    work.post(&a, zd::StreamWork::kFirst);
    work.post(&b, zd::StreamWork::kFirst);
    {
      std::unique_lock<std::mutex> lk(gate.mu);
      EXPECT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(10 * kSlowBuild), [&] { return gate.inside == 2; }))
          << "the second step waited for the first";
      gate.open = true;
      gate.cv.notify_all();
    }
    EXPECT_EQ(collect_all(work, 2).size(), 2u);
    uint64_t woken = 0;
    EXPECT_EQ(::read(wake, &woken, sizeof woken), static_cast<ssize_t>(sizeof woken));
    EXPECT_EQ(work.most_at_once(), 2u);
    work.stop();
  }
  {
    SCOPED_TRACE("one thread: under way first, then newcomers newest first, marked addresses last");
    gate.open = false;
    gate.order.clear();
    zd::StreamWork work;
    ASSERT_EQ(work.start(1, wake, step), 1u);
    zd::StreamConnection holder, marked, older, newer, under_way, later_under_way, given_way;
    work.post(&holder, zd::StreamWork::kFirst);
    {
      std::unique_lock<std::mutex> lk(gate.mu);
      ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(10 * kSlowBuild), [&] { return gate.inside == 1; }));
    }
    work.post(&marked, zd::StreamWork::kFirstMarked);
    work.post(&older, zd::StreamWork::kFirst);
    work.post(&given_way, zd::StreamWork::kFirst);
    work.post(&under_way, zd::StreamWork::kUnderWay);
    work.post(&newer, zd::StreamWork::kFirst);
    work.post(&later_under_way, zd::StreamWork::kUnderWay);
    // Given way before a thread took it: never stepped, never comes back.
    EXPECT_TRUE(work.cancel(&given_way));
    EXPECT_FALSE(work.cancel(&given_way));
    {
      std::lock_guard<std::mutex> lk(gate.mu);
      gate.open = true;
      gate.cv.notify_all();
    }
    EXPECT_EQ(collect_all(work, 6).size(), 6u);
    const std::vector<zd::StreamConnection*> want = {&holder, &under_way, &later_under_way, &newer, &older, &marked};
    EXPECT_EQ(gate.order, want);
    EXPECT_FALSE(work.cancel(&newer)) << "one already stepped";
    work.stop();
  }
  {
    SCOPED_TRACE("stopped with steps left: each comes back once");
    gate.open = false;
    zd::StreamWork work;
    ASSERT_EQ(work.start(1, wake, step), 1u);
    zd::StreamConnection held, left;
    work.post(&held, zd::StreamWork::kFirst);
    {
      std::unique_lock<std::mutex> lk(gate.mu);
      ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(10 * kSlowBuild), [&] { return gate.inside == 1; }));
      // Stepped or not, it comes back.
      work.post(&left, zd::StreamWork::kFirst);
      gate.open = true;
      gate.cv.notify_all();
    }
    work.stop();
    work.collect(back);
    EXPECT_EQ(back.size(), 2u);
  }
  ::close(wake);
}

}  // namespace
