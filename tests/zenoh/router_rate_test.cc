// How fast one source address may open tcp/ and tls/ connections to a
// router: its burst at once, then its rate. Past that the router closes a
// connection without answering it, and says so, while a neighbouring
// address still links.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/handshake_rate.h"
#include "zenoh/link/link.h"
#include "zenoh/link/locator.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/router_clients.h"
#include "zenoh/session/limits.h"
#include "zenoh/source_relay.h"

namespace {

using namespace zenoh_test;
namespace zd = zenoh::detail;
using zd::HandshakeRate;

class ZenohRouterRate : public PkiSuite {
 protected:
  // How long an answer or an end may take at most: both come at once but
  // on a very busy machine.
  static constexpr int kWaitMs = kEventWaitMs * kSlowBuild;

  enum class Outcome { kAnswered, kClosed, kSilent };

  std::string router_text(const std::string& proto, int port) const {
    const std::string tls =
        proto == "tcp" ? std::string() : ", link: { " + tls_text(TlsFiles{"ca1", "server", "", false, nullptr}) + " }";
    return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port, proto) +
           "'] }, transport: { unicast: { lease: 60000 }" + tls + " } }";
  }
  static zd::TlsSettings client_tls() {
    zd::TlsSettings tls;
    tls.root_ca_certificate = pki_.pem("ca1");
    return tls;
  }

  // Opens a connection to `where` (TLS first on tls/) and sends an
  // InitSyn: whether the router answered it, which it does only for a
  // connection it took, or closed the connection first. Closed on return,
  // so that the source never holds more than one connection and no cap on
  // its handshakes or links comes into play.
  static Outcome attempt(const zd::Locator& where, uint8_t n) {
    std::string why;
    auto link = zd::connect_link(where, client_tls(), kWaitMs, &why);
    if (!link) return Outcome::kClosed;  // the TLS handshake met the end of the connection
    const std::vector<uint8_t> syn = init_syn_bytes(wire::WhatAmI::kClient, n);
    if (!link->write_all(syn.data(), syn.size())) return Outcome::kClosed;
    uint8_t byte = 0;
    const ssize_t got = link->read_some(&byte, 1, kWaitMs);
    if (got > 0) return Outcome::kAnswered;
    return got == zd::Link::kTimeout ? Outcome::kSilent : Outcome::kClosed;
  }
};

// From one address (127.0.3.1, through a relay), connections one after the
// other for its burst, then in kLanes lanes, each closed once its fate is
// known: the address holds at most kLanes at a time, below its caps on
// handshakes and links, so only its rate can turn one away. Lanes, as one
// TLS handshake after the other in a sanitizer build on a loaded machine
// comes slower than the rate. Its burst is taken whole, the connections
// past it are refused but for what the rate refilled in the meantime, with
// a line in the log, and 127.0.3.2 links right after.
TEST_F(ZenohRouterRate, OneAddressPastItsBurstIsRefusedWhileAnotherLinks) {
  constexpr int kBurst = static_cast<int>(HandshakeRate::kBurst);
  constexpr int kAttempts = kBurst + 20;
  // Further attempts only while none was refused: on a machine so slow that
  // the rate kept up with the attempts (none is expected).
  constexpr int kMostAttempts = kBurst + 100;
  constexpr int kLanes = 4;
  static_assert(kLanes < static_cast<int>(zd::kMaxPendingPerAddress) &&
                kLanes < static_cast<int>(zd::kMaxLinksPerAddress));
  for (const std::string proto : {"tcp", "tls"}) {
    SCOPED_TRACE(proto);
    // The log says a refusal for its rate once a second at most: a line of
    // the case or test before must not hold this one's back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    tavrel::test::LogCapture log;
    const int port = free_port();
    auto router = open_session(router_text(proto, port));
    SourceRelay busy(SOCK_STREAM, port, "127.0.3.1");
    zd::Locator through_busy;
    std::string why;
    ASSERT_TRUE(zd::Locator::parse(endpoint(busy.port(), proto), &through_busy, &why)) << why;

    // Each attempt's outcome in the order the attempts began: the burst
    // one after the other, then the lanes.
    std::vector<Outcome> outcomes(kMostAttempts, Outcome::kSilent);
    std::mutex mu;
    int next = 0, answered = 0, closed = 0;
    auto record = [&](int n, Outcome o) {
      outcomes[static_cast<size_t>(n)] = o;
      answered += o == Outcome::kAnswered;
      closed += o == Outcome::kClosed;
    };
    const auto began = Clock::now();
    for (; next < kBurst; ++next) record(next, attempt(through_busy, static_cast<uint8_t>(next)));
    std::vector<std::thread> lanes;
    for (int l = 0; l < kLanes; ++l) {
      lanes.emplace_back([&] {
        for (;;) {
          int n;
          {
            std::lock_guard<std::mutex> lk(mu);
            if (next >= kMostAttempts || (next >= kAttempts && closed > 0)) return;
            n = next++;
          }
          const Outcome o = attempt(through_busy, static_cast<uint8_t>(n));
          std::lock_guard<std::mutex> lk(mu);
          record(n, o);
        }
      });
    }
    for (std::thread& t : lanes) t.join();
    outcomes.resize(static_cast<size_t>(next));
    // Every decision of the router came after `began` and before now: the
    // rate refilled at most this much meanwhile.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    std::string fates;
    for (Outcome o : outcomes) fates += o == Outcome::kAnswered ? 'a' : o == Outcome::kClosed ? 'c' : 's';
    std::printf("%s: %zu connections from one address in %.2f s, %d answered: %s\n", proto.c_str(), outcomes.size(),
                seconds, answered, fates.c_str());
    ASSERT_EQ(answered + closed, static_cast<int>(outcomes.size())) << "an attempt was neither answered nor closed";
    // A new address starts with its whole burst.
    for (int n = 0; n < kBurst; ++n) EXPECT_EQ(outcomes[static_cast<size_t>(n)], Outcome::kAnswered) << n;
    EXPECT_GT(closed, 0);
    EXPECT_LE(static_cast<double>(answered), HandshakeRate::kBurst + HandshakeRate::kPerSecond * seconds + 1);
    // The rate turned them away, and neither a cap nor a full router did.
    EXPECT_GE(lines_with(log, "127.0.3.1 opens connections too fast"), 1u) << log.text();
    EXPECT_EQ(lines_with(log, "already has"), 0u) << log.text();
    EXPECT_EQ(lines_with(log, "too many links or handshakes in progress"), 0u) << log.text();

    // Another address is counted on its own: it links right after.
    SourceRelay other(SOCK_STREAM, port, "127.0.3.2");
    EXPECT_NE(client_link(endpoint(other.port(), proto), client_tls(), 0x3c, 1, kWaitMs, why), nullptr) << why;
  }
}

}  // namespace
