// One source address cannot take every link of a router: it holds at most
// kMaxLinksPerAddress of them, on every listener protocol, and a client from
// another address still gets in.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/handshake_rate.h"
#include "zenoh/link/link.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/router_clients.h"
#include "zenoh/session/limits.h"
#include "zenoh/session/transport.h"
#include "zenoh/source_relay.h"

namespace {

using namespace zenoh_test;
namespace zd = zenoh::detail;

class ZenohAddressLinks : public PkiSuite {
 protected:
  struct Protocol {
    const char* name;
    int socket_type;  // of its port
    size_t attempts;  // links one address tries to open
  };

  // What an opener waits for its link at most: a refusal comes well before.
  static constexpr int kOpenTimeoutMs = 6000 * kSlowBuild;

  std::string tls_part(const std::string& name) const {
    return name == "tcp" ? std::string() : ", link: { " + tls_text(TlsFiles{"ca1", "server", "", false, nullptr}) + " }";
  }
  std::string router_text(const std::string& name, int port) const {
    return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port, name) +
           "'] }, transport: { unicast: { lease: 60000 }" + tls_part(name) + " } }";
  }
  std::string client_text(const std::string& name, int port) const {
    return "{ mode: 'client', connect: { endpoints: ['" + endpoint(port, name) +
           "'], timeout_ms: 5000, retry: { period_init_ms: 100, period_max_ms: 400 } }, "
           "transport: { unicast: { lease: 60000, open_timeout: 3000 }" +
           tls_part(name) + " } }";
  }
  // A link through `relay` with its zenoh handshake done, or null when the
  // router refused it (at any step).
  static std::unique_ptr<zd::Link> open_link(const std::string& name, const SourceRelay& relay, uint16_t n) {
    zd::TlsSettings tls;
    tls.root_ca_certificate = pki_.pem("ca1");
    std::string why;
    return client_link(endpoint(relay.port(), name), tls, 0x77, n, kOpenTimeoutMs, why);
  }
};

// One address tries to open more links than its cap (on tcp/ and tls/,
// more than the router holds in all): it keeps its cap of links and the
// rest are refused at once, with a line a second at most; a client from
// another address then links and exchanges data both ways; once one of the
// address's links ends, it may open another.
TEST_F(ZenohAddressLinks, OneAddressHoldsItsCapAndAnotherStillGetsIn) {
  // The router refuses a tcp/ or tls/ connection past the cap before it
  // spends a handshake of the address's rate, but a quic/ listener makes
  // each handshake before the router sees the link: there every attempt,
  // the two after the flood included, stays within the address's burst, so
  // what refuses them is the cap and not the rate.
  constexpr size_t kQuicAttempts = zd::kMaxLinksPerAddress + 8;
  static_assert(static_cast<double>(kQuicAttempts + 2) <= zd::HandshakeRate::kBurst);
  const Protocol protocols[] = {
      {"tcp", SOCK_STREAM, zd::kMaxLinks + 8},
      {"tls", SOCK_STREAM, zd::kMaxLinks + 8},
      {"quic", SOCK_DGRAM, kQuicAttempts},
  };
  for (const Protocol& proto : protocols) {
    SCOPED_TRACE(proto.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the case before held back no line of this one
    tavrel::test::LogCapture log;
    const auto began = Clock::now();
    const int port = free_port(proto.socket_type);
    auto router = open_session(router_text(proto.name, port));
    Counter up;
    auto up_sub = router.declare_subscriber(zenoh::KeyExpr("addr/up"), [&](const zenoh::Sample&) { up.add(); },
                                            zenoh::closures::none);

    SourceRelay flooder(proto.socket_type, port, "127.0.0.2");
    std::vector<std::unique_ptr<zd::Link>> held;
    size_t refused = 0;
    // The slowest refusal: an attempt the router left unanswered would
    // end only at the opener's time-out.
    Clock::duration slowest_refusal{};
    // The router counts a link once it has taken it in, a moment after its
    // handshake ends: the next attempt waits for that.
    auto taken_in = [&](size_t links) {
      return wait_for([&] { return zd::session_link_count(router) == links; }, kEventWaitMs * kSlowBuild);
    };
    for (size_t n = 0; n < proto.attempts; ++n) {
      const auto tried = Clock::now();
      auto link = open_link(proto.name, flooder, static_cast<uint16_t>(n));
      if (!link) {
        ++refused;
        slowest_refusal = std::max(slowest_refusal, Clock::now() - tried);
        continue;
      }
      held.push_back(std::move(link));
      ASSERT_TRUE(taken_in(held.size()));
    }
    EXPECT_EQ(held.size(), zd::kMaxLinksPerAddress);
    EXPECT_EQ(refused, proto.attempts - zd::kMaxLinksPerAddress);
    EXPECT_LT(slowest_refusal, std::chrono::milliseconds(kOpenTimeoutMs / 2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_refusal).count() << " ms";
    EXPECT_EQ(zd::session_link_count(router), held.size());
    const std::string says = "127.0.0.2 already has 8 links, the most one address may have; connection refused";
    size_t lines = 0;
    for (const std::string& l : log.Lines()) lines += l.find(says) != std::string::npos;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    EXPECT_GE(lines, 1u) << log.text();
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 1) << log.text();

    // Another address links and exchanges data.
    SourceRelay other(proto.socket_type, port, "127.0.0.3");
    auto client = open_session(client_text(proto.name, other.port()));
    Counter down;
    auto down_sub = client.declare_subscriber(zenoh::KeyExpr("addr/down"), [&](const zenoh::Sample&) { down.add(); },
                                              zenoh::closures::none);
    EXPECT_TRUE(wait_for(
        [&] {
          client.put(zenoh::KeyExpr("addr/up"), zenoh::Bytes("up"));
          router.put(zenoh::KeyExpr("addr/down"), zenoh::Bytes("down"));
          return up.get() > 0 && down.get() > 0;
        },
        kEventWaitMs * kSlowBuild))
        << up.get() << " samples up, " << down.get() << " down";

    // A link of the first address ends: it may open one again, and no more.
    held.pop_back();
    ASSERT_TRUE(taken_in(zd::kMaxLinksPerAddress));
    const auto again = open_link(proto.name, flooder, 0xfff0);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(taken_in(zd::kMaxLinksPerAddress + 1));
    EXPECT_EQ(open_link(proto.name, flooder, 0xfff1), nullptr);
  }
}

}  // namespace
