// One source address cannot take every link of a router: it holds at most
// kMaxLinksPerAddress of them, on every listener protocol, and a client from
// another address still gets in.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/link.h"
#include "zenoh/link/quic_endpoint.h"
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
    return client_link(endpoint(relay.port(), name), tls, 0x77, n, 6000 * kSlowBuild, why);
  }
};

// One address tries to open more links than the router holds in all (and,
// on quic/, more than its listener keeps connections): it keeps its cap of
// links and the rest are refused at once, with a line a second at most;
// a client from another address then links and exchanges data both ways;
// once one of the address's links ends, it may open another.
TEST_F(ZenohAddressLinks, OneAddressHoldsItsCapAndAnotherStillGetsIn) {
  const Protocol protocols[] = {
      {"tcp", SOCK_STREAM, zd::kMaxLinks + 8},
      {"tls", SOCK_STREAM, zd::kMaxLinks + 8},
      {"quic", SOCK_DGRAM, zd::quic::Endpoint::kMaxConnections + 8},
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
    // The router counts a link once it has taken it in, a moment after its
    // handshake ends: the next attempt waits for that.
    auto taken_in = [&](size_t links) {
      return wait_for([&] { return zd::session_link_count(router) == links; }, kEventWaitMs * kSlowBuild);
    };
    for (size_t n = 0; n < proto.attempts; ++n) {
      auto link = open_link(proto.name, flooder, static_cast<uint16_t>(n));
      if (!link) {
        ++refused;
        continue;
      }
      held.push_back(std::move(link));
      ASSERT_TRUE(taken_in(held.size()));
    }
    EXPECT_EQ(held.size(), zd::kMaxLinksPerAddress);
    EXPECT_EQ(refused, proto.attempts - zd::kMaxLinksPerAddress);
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
