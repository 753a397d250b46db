// A router's tcp/ and tls/ handshake slots under floods of connections
// that never finish their handshake, spread thin over thousands of
// addresses, dense from a few busy ones, or wide over more addresses than
// the router remembers; each flood connection silent, or saying a little
// as soon as it is connected and then nothing more (one byte, a whole
// InitSyn on tcp/, the start of a ClientHello on tls/), which a router
// that ranks handshakes by how far they got takes for progress:
// a distant client still links, also when its address left a connection
// or five unfinished just before (an aborted try, a health check). Were
// addresses only ranked by the handshakes they left unfinished, each of a
// thin flood's would rank below such a client, which would then give way
// to every newcomer while it waits on its round trips.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zenoh/link/link.h"
#include "zenoh/lockout_clients.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/router_clients.h"
#include "zenoh/session/diagnostics.h"
#include "zenoh/session/limits.h"
#include "zenoh/source_relay.h"
#include "zenoh/stalling_flood.h"

namespace {

using namespace zenoh_test;
using namespace zenoh_test::lockout;
namespace zd = zenoh::detail;
using lockout::Clock;

struct Case {
  const char* proto;
  Shape shape;
  Opening opening;
  double per_second = 150;  // the flood's pace once it used every address
  int client_ms = 40;       // how long the clients' relays hold each byte, each way
  // Of kAttempts, how many each client (no history, 1, 5 unfinished) must
  // link; 0: as expected_links() has it.
  std::array<int, 3> least{};
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.proto << "/ " << shape_name(c.shape) << " " << opening_name(c.opening) << " " << c.per_second
      << " a second, clients " << c.client_ms << " ms away";
}
std::string case_name(const Case& c) {
  std::string name = std::string(c.proto) + "_" + shape_name(c.shape) + "_" + opening_name(c.opening);
  if (c.per_second != 150) name += "_" + std::to_string(static_cast<int>(c.per_second));
  if (c.client_ms != 40) name += "_client" + std::to_string(c.client_ms);
  return name;
}

class RouterLockout : public PkiSuite, public ::testing::WithParamInterface<Case> {
 protected:
  static void SetUpTestSuite() {
    PkiSuite::SetUpTestSuite();
    open_files_ = raise_open_files_limit();
  }
  static std::string tls_link(const std::string& proto, const TlsFiles& files) {
    return proto == "tcp" ? std::string() : ", link: { " + tls_text(files) + " }";
  }
  // Its handshakes may take kAttemptMs (the default 10 s in a plain build).
  static std::string router_text(const std::string& proto, int port) {
    return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port, proto) +
           "'] }, transport: { unicast: { lease: 60000, accept_timeout: " + std::to_string(std::max(10000, kAttemptMs)) +
           " }" + tls_link(proto, TlsFiles{"ca1", "server", "", true}) + " } }";
  }
  // How long one attempt may take: a sanitizer build on a loaded machine
  // takes up to several seconds for a TLS handshake, now and then past ten.
  static constexpr int kAttemptMs = 2000 * kSlowBuild * (kSlowBuild > 1 ? 3 : 1);
  // An accept queue this short is the flood at its pace, taken in as it
  // comes.
  static constexpr long kCaughtUp = 16;
  // A client's link through `port` (its relay): the TLS handshake first on
  // tls/, with a client certificate, then the zenoh one, within
  // `timeout_ms`. Closed again at once: only whether it came matters.
  static bool link(const std::string& proto, int port, uint16_t n, int timeout_ms, std::string& why) {
    return client_link(endpoint(port, proto), mtls_client(), 0x6c, n, timeout_ms, why) != nullptr;
  }

  static inline rlim_t open_files_ = 0;
};

// Three distant clients, each from an address of its own through a relay
// that holds every byte 40 ms each way, try to link eight times while the
// flood runs (its connections silent or saying their little once): one whose address did nothing before, one whose address left
// one connection unfinished 200 ms before its first attempt, one that left
// five.
TEST_P(RouterLockout, DistantClientsLinkWhateverTheirAddressLeftUnfinished) {
  const Case c = GetParam();
  const std::string proto = c.proto;
  const std::string label =
      proto + "/, " + shape_name(c.shape) + " flood of " + std::to_string(static_cast<int>(c.per_second)) +
      " a second" +
      (c.opening == Opening::kSilent ? std::string() : std::string(", each sending ") + opening_name(c.opening)) +
      (c.client_ms == 40 ? std::string() : ", clients " + std::to_string(c.client_ms) + " ms away");
  const int port = free_port();
  auto router = open_session(router_text(proto, port));
  const std::vector<uint8_t> opening = opening_bytes(c.opening);
  if (c.opening == Opening::kInitSyn) {
    ASSERT_TRUE(answered_with_init_ack(port, opening)) << "the flood's InitSyn is no InitSyn to the router";
  }

  // The clients' relays before the flood takes the file descriptors.
  std::vector<Client> clients;
  std::vector<std::unique_ptr<SourceRelay>> relays;
  const int attempt_ms = kAttemptMs;
  for (const History h : {History::kNone, History::kOne, History::kFive}) {
    Client client;
    client.history = h;
    client.address = client_address(h);
    relays.push_back(
        std::make_unique<SourceRelay>(SOCK_STREAM, port, client.address, std::chrono::milliseconds(c.client_ms)));
    const int relay_port = relays.back()->port();
    const int unfinished = h == History::kOne ? 1 : h == History::kFive ? 5 : 0;
    if (unfinished > 0) {
      client.prepare = [address = client.address, port, unfinished, label] {
        const int opened = connect_and_close(address, port, unfinished);
        if (opened != unfinished) {
          std::printf("%s: only %d of %d connections from %s opened\n", label.c_str(), opened, unfinished,
                      address.c_str());
        }
      };
    }
    client.link = [proto, relay_port, attempt_ms](uint16_t n, std::string& why) {
      return link(proto, relay_port, n, attempt_ms, why);
    };
    clients.push_back(std::move(client));
  }

  std::string burst_summary;
  if (c.shape == Shape::kDense) {
    StallingFlood::Plan burst;
    burst.sources = flood_sources(c.shape);
    burst.per_second = 1000;
    burst.warmup_per_second = 1000;
    burst.max_connections = burst.sources.size() * kDenseBurstPerAddress;
    burst.opening = opening;
    StallingFlood busy(port, burst);
    ASSERT_TRUE(wait_for([&] { return busy.done(); }, 10000 * kSlowBuild)) << "the dense flood's burst did not end";
    burst_summary = busy.summary();
  }
  StallingFlood::Plan plan;
  plan.sources = flood_sources(c.shape);
  plan.per_second = c.per_second;
  // A sanitizer build's router takes kSlowBuild times as long over each
  // connection, and a client's steps take it as much longer: a flood spread
  // over many addresses turns the slots over that much more slowly to be
  // the same flood to it. A dense one keeps its pace, as its addresses must
  // come to stand out within the router's memory of about 10 s.
  if (c.shape != Shape::kDense) plan.per_second /= kSlowBuild;
  plan.warmup_per_second = warmup_per_second(plan.sources.size());
  // Twice its time: a busy machine's router takes the warm-up in at half
  // its pace.
  plan.warmup_limit = warmup_limit(plan.sources.size()) * kSlowBuild * 2;
  plan.opening = opening;
  StallingFlood flood(port, plan);
  // At its pace past the warm-up, and long enough that a dense flood's
  // addresses show.
  ASSERT_TRUE(
      wait_for([&] { return flood.warmed_up(); }, static_cast<int>(plan.warmup_limit.count()) + 2000 * kSlowBuild));
  std::this_thread::sleep_until(std::max(flood.started() + kFloodBeforeClients * kSlowBuild, flood.settled_at()));
  // And once the router took in what the warm-up left in its accept
  // queue: until then it meets the warm-up's addresses as new ones, not
  // the flood at its pace the clients are to meet.
  long queued = accept_queue(port);
  ASSERT_TRUE(wait_for(
      [&] {
        queued = accept_queue(port);
        return queued >= 0 && queued <= kCaughtUp;
      },
      20000 * kSlowBuild))
      << (queued < 0 ? std::string("no listener on the router's port in /proc/net/tcp")
                     : "the router's accept queue still holds " + std::to_string(queued) + " of the flood's connections");

  run_clients(clients, flood.started(), Clock::now() + std::chrono::seconds(40) * kSlowBuild);
  flood.stop();
  const zd::HandshakeStats hs = zd::session_handshake_stats(router);

  if (!burst_summary.empty()) std::printf("%s: first, a burst past the rate: %s\n", label.c_str(), burst_summary.c_str());
  std::printf("%s: %s; open files allowed %llu\n", label.c_str(), flood.summary().c_str(),
              static_cast<unsigned long long>(open_files_));
  std::printf("%s: router: %zu connections waiting for their first message at most (room for %zu), %zu handshakes "
              "in progress at most; given up to make room: %zu waiting, %zu in progress; %zu connections refused for "
              "want of room\n",
              label.c_str(), hs.most_waiting, hs.waiting_room, hs.most_in_progress, hs.waiting_evicted, hs.evicted,
              hs.refused_no_room);
  for (const Client& client : clients) std::printf("%s\n", client.report(label).c_str());
  std::fflush(stdout);

  // The bounds held, and no connection took a thread of its own.
  EXPECT_LE(hs.most_waiting, hs.waiting_room);
  EXPECT_LE(hs.most_in_progress, hs.handshake_room);
  EXPECT_EQ(hs.most_threads, 0u);
  for (size_t i = 0; i < clients.size(); ++i) {
    const Client& client = clients[i];
    const int least = c.least[i] > 0 ? c.least[i] : expected_links(c.shape, client.history);
    EXPECT_GE(client.linked(), least) << client.report(label);
  }
}

// Each protocol with each shape and each opening it can meet; the wide
// flood is the costly one: tcp/, silent, alone. Then faster, wider and
// farther: a flood that never says a whole first message, at any pace or
// width, takes no slot from a client, whatever the client's address left
// unfinished; one that does say it cannot turn the slots over within a
// client's round trip.
constexpr std::array<int, 3> kAllButTwo{kAttempts, kAttempts - 2, kAttempts - 2};
constexpr std::array<int, 3> kEveryOne{kAttempts, 1, 1};
INSTANTIATE_TEST_SUITE_P(Floods, RouterLockout,
                         ::testing::Values(Case{"tcp", Shape::kThin, Opening::kSilent},
                                           Case{"tcp", Shape::kThin, Opening::kByte},
                                           Case{"tcp", Shape::kThin, Opening::kInitSyn},
                                           Case{"tcp", Shape::kDense, Opening::kSilent},
                                           Case{"tcp", Shape::kDense, Opening::kByte},
                                           Case{"tcp", Shape::kDense, Opening::kInitSyn},
                                           Case{"tcp", Shape::kWide, Opening::kSilent},
                                           Case{"tls", Shape::kThin, Opening::kSilent},
                                           Case{"tls", Shape::kThin, Opening::kByte},
                                           Case{"tls", Shape::kThin, Opening::kHello},
                                           Case{"tls", Shape::kDense, Opening::kSilent},
                                           Case{"tls", Shape::kDense, Opening::kByte},
                                           Case{"tls", Shape::kDense, Opening::kHello},
                                           Case{"tcp", Shape::kThin, Opening::kSilent, 400, 40, kAllButTwo},
                                           Case{"tls", Shape::kThin, Opening::kSilent, 400, 40, kAllButTwo},
                                           Case{"tcp", Shape::kThin, Opening::kSilent, 150, 150, kAllButTwo},
                                           Case{"tls", Shape::kWide, Opening::kSilent, 400, 40, kEveryOne},
                                           Case{"tcp", Shape::kWide, Opening::kInitSyn, 400, 40, kEveryOne},
                                           Case{"tls", Shape::kWide, Opening::kWholeHello, 400, 40, kEveryOne}),
                         [](const ::testing::TestParamInfo<Case>& info) { return case_name(info.param); });

}  // namespace
