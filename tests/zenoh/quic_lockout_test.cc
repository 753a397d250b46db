// A quic/ listener's slots under a flood of fresh handshakes that follow
// the Retry and go silent, or that go on to answer the listener's first
// flight as a client without a certificate does (the listener asks for
// none: it completes their handshake) and never open their stream, spread
// thin over 2000 addresses, dense from 32 or wide over 6000 (more than the
// listener remembers), at 150 or 400 a second: a distant client still
// links, also when its address left handshakes unfinished just before, or
// when others claimed its address on Initials it never sent, while the
// listener was idle and asked for no proof. Those say nothing of the
// address: counted against it, they would lock its client out of a thin
// flood, whose addresses each score less. At 400 a second a flood turns
// slots over faster than a client 40 ms away takes a step, unless there
// are more of them than it starts in half a second and a round trip.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/locator.h"
#include "zenoh/link/quic.h"
#include "zenoh/link/quic_endpoint.h"
#include "zenoh/lockout_clients.h"
#include "zenoh/quic_fixture.h"
#include "zenoh/quic_handshake_flood.h"
#include "zenoh/quic_pair.h"
#include "zenoh/source_relay.h"

namespace {

using namespace zenoh_test;
using namespace zenoh_test::lockout;
namespace zd = zenoh::detail;
using lockout::Clock;
using std::chrono::milliseconds;

// Unproven Initials claiming one address, before the flood.
constexpr int kUnprovenInitials = 4;

// Where each of the flood's handshakes stalls.
enum class Stall {
  kAfterRetry,     // it answered the Retry, then nothing
  kAfterAnswering  // it answered the listener's first flight, then nothing
};

struct Case {
  const char* name;
  Shape shape;
  Stall stall;
  int per_second;  // the flood's pace past its warm-up
  bool mtls;       // the listener asks for client certificates
  std::vector<History> clients;
  int min_links;   // of kAttempts, for each client; 0: expected_links()
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QuicLockout : public QuicFixture, public ::testing::WithParamInterface<Case> {
 protected:
  static void SetUpTestSuite() {
    QuicFixture::SetUpTestSuite();
    open_files_ = raise_open_files_limit();
  }
  static std::shared_ptr<zd::quic::TlsContext> flood_tls() {
    std::string why;
    auto tls = zd::quic::TlsContext::client(opener_tls("ca1"), &why);
    EXPECT_TRUE(tls) << why;
    return tls;
  }
  // One attempt through `port` (the client's relay): the opener's handshake,
  // its stream's first bytes at the listener, then bytes both ways, as
  // connect_pair() and carries_data() have them, within `timeout_ms`. The
  // first bytes carry `tag`, so that a link an earlier attempt left at the
  // listener is not taken for this one; the accept ends as soon as the
  // opener failed.
  static bool link(zd::QuicListener& listener, int port, uint8_t tag, int timeout_ms, const zd::TlsSettings& tls,
                   std::string& why) {
    const auto deadline = Clock::now() + milliseconds(timeout_ms);
    const uint8_t hello[] = {1, 0, tag};
    std::atomic<bool> opener_failed{false};
    auto accepted = std::async(std::launch::async, [&]() -> std::unique_ptr<zd::Link> {
      while (!opener_failed && Clock::now() < deadline + milliseconds(500)) {
        std::unique_ptr<zd::Link> l = listener.accept(50);
        uint8_t got[sizeof hello];
        if (l && read_exactly(*l, got, sizeof got, 500) && std::memcmp(got, hello, sizeof got) == 0) return l;
      }
      return nullptr;
    });
    Pair p;
    zd::Locator where;
    zd::Locator::parse("quic/127.0.0.1:" + std::to_string(port), &where, nullptr);
    p.opener = zd::quic_connect(where, tls, timeout_ms, &p.why);
    if (!p.opener) {
      opener_failed = true;
      accepted.get();
      why = p.why;
      return false;
    }
    p.opener->write_all(hello, sizeof hello);
    p.acceptor = accepted.get();
    if (!p.acceptor) {
      why = "the listener handed out no link";
      return false;
    }
    const ::testing::AssertionResult data = carries_data(p);
    if (!data) why = data.message();
    return static_cast<bool>(data);
  }
  static std::string counts_text(const zd::QuicListener& l) {
    const zd::quic::Endpoint::Counts c = l.counts();
    return std::to_string(c.made) + " connections made, " + std::to_string(c.deferred) +
           " new clients left for their next try, " + std::to_string(c.too_fast) + " refused as too fast, " +
           std::to_string(c.kernel_drops) + " datagrams dropped by the kernel";
  }

  static inline rlim_t open_files_ = 0;
};

// The flood itself, on a listener of its own.
class QuicLockoutFlood : public QuicFixture {};

// Distant clients, each from an address of its own through a relay that
// holds every datagram 40 ms each way, try to link eight times while the
// flood runs: one whose address did nothing before; one whose address left
// one handshake unfinished 200 ms before its first attempt, one that left
// five (each following the Retry, so proven, then silent); and one whose
// address others claimed on four Initials that answer nothing, sent before
// the flood while the listener asked for no proof. Each case has some of
// them.
TEST_P(QuicLockout, DistantClientsLinkWhateverTheirAddressLeftUnfinished) {
  const Case& c = GetParam();
  const Shape shape = c.shape;
  const bool answering = c.stall == Stall::kAfterAnswering;
  const std::string label = std::string("quic/, ") + shape_name(shape) + " flood at " + std::to_string(c.per_second) +
                            " a second" + (answering ? ", each answering the first flight" : "") +
                            (c.mtls ? ", mutual TLS" : "");
  auto listener = listen(listener_tls("named_server", c.mtls));
  ASSERT_TRUE(listener);
  const int attempt_ms = 2000 * kSlowBuild;
  const zd::TlsSettings client_tls = c.mtls ? opener_tls("ca1", "purpose_client") : opener_tls("ca1");

  std::vector<Client> clients;
  std::vector<std::unique_ptr<SourceRelay>> relays;
  // The history senders stay (silent) until the case ends: a closed socket
  // would have the listener hear that nobody is there any more.
  std::vector<std::unique_ptr<HandshakeFlood>> histories;
  for (const History h : c.clients) {
    Client client;
    client.history = h;
    client.address = client_address(h);
    relays.push_back(std::make_unique<SourceRelay>(SOCK_DGRAM, listener->port(), client.address, milliseconds(40)));
    const int relay_port = relays.back()->port();
    const int unfinished = h == History::kOne ? 1 : h == History::kFive ? 5 : 0;
    if (unfinished > 0) {
      client.prepare = [&histories, &listener, address = client.address, unfinished, label] {
        histories.push_back(std::make_unique<HandshakeFlood>(listener->port(), flood_tls(),
                                                             FloodPlan::one_address(ipv4(address), unfinished)));
        HandshakeFlood& sent = *histories.back();
        wait_for([&] { return sent.through_retry() >= static_cast<uint64_t>(unfinished); }, 1000 * kSlowBuild);
        sent.stop();
        if (sent.through_retry() != static_cast<uint64_t>(unfinished)) {
          std::printf("%s: only %llu of %d handshakes from %s came through a Retry\n", label.c_str(),
                      static_cast<unsigned long long>(sent.through_retry()), unfinished, address.c_str());
        }
      };
    }
    zd::QuicListener* l = listener.get();
    client.link = [l, relay_port, attempt_ms, client_tls](uint16_t n, std::string& why) {
      return link(*l, relay_port, static_cast<uint8_t>(n), attempt_ms, client_tls, why);
    };
    clients.push_back(std::move(client));
  }

  // The idle listener makes connections for the first Initials without a
  // Retry: these claim the address of the last client and never answer.
  const int claimer = udp_socket_on(ipv4(client_address(History::kUnproven)));
  ASSERT_GE(claimer, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_claimer{claimer};
  InitialMaker maker;
  const sockaddr_in to = loopback(listener->port());
  for (int i = 0; i < kUnprovenInitials; ++i) {
    const std::vector<uint8_t> initial = maker.make(opener_tls("ca1"));
    ASSERT_FALSE(initial.empty());
    ::sendto(claimer, initial.data(), initial.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ASSERT_TRUE(wait_for([&] { return listener->counts().made >= kUnprovenInitials; }, kEventWaitMs * kSlowBuild))
      << "the listener made no connections for the unproven Initials";

  const std::vector<uint32_t> sources = flood_sources(shape);
  if (shape == Shape::kDense) {
    FloodPlan burst;
    burst.first = sources.front();
    burst.hosts = static_cast<int>(sources.size());
    burst.sockets_per_host = 4;
    burst.rounds = kDenseBurstPerAddress / burst.sockets_per_host;
    burst.per_second = 1000;
    burst.threads = 1;
    burst.answer_first_flight = answering;
    histories.push_back(std::make_unique<HandshakeFlood>(listener->port(), flood_tls(), burst));
    HandshakeFlood& busy = *histories.back();
    ASSERT_TRUE(busy.bound_all());
    const uint64_t all = sources.size() * static_cast<uint64_t>(kDenseBurstPerAddress);
    ASSERT_TRUE(wait_for([&] { return busy.opened() >= all; }, 10000 * kSlowBuild))
        << busy.opened() << " of " << all << " handshakes of the dense flood's burst";
    busy.stop();
  }
  FloodPlan plan;
  // Consecutive from the first (wide: as many addresses, from 127.2.1.1 on).
  plan.first = sources.front();
  plan.hosts = static_cast<int>(sources.size());
  plan.per_second = c.per_second;
  plan.warmup_per_second = static_cast<int>(warmup_per_second(sources.size()));
  plan.warmup_limit = warmup_limit(sources.size()) * kSlowBuild;
  plan.answer_first_flight = answering;
  const auto flood_start = Clock::now();
  HandshakeFlood flood(listener->port(), flood_tls(), plan);
  ASSERT_TRUE(flood.bound_all()) << "cannot bind the flood's senders";
  ASSERT_TRUE(
      wait_for([&] { return flood.warmed_up(); }, static_cast<int>(plan.warmup_limit.count()) + 2000 * kSlowBuild));
  // The warm-up goes faster than a busy listener starts handshakes, which
  // leaves the first packets past a turn's share for later (the senders
  // try again) and lets the kernel drop others: the clients come once it
  // took that in, no first packet left for later in 300 ms, and meet the
  // flood at its pace, not a listener short of processor time.
  const auto warmed = Clock::now();
  const auto settle_by = warmed + milliseconds(5000) * kSlowBuild;
  uint64_t deferred = listener->counts().deferred;
  for (auto quiet_since = warmed; Clock::now() - quiet_since < milliseconds(300) && Clock::now() < settle_by;) {
    std::this_thread::sleep_for(milliseconds(20));
    if (listener->counts().deferred != deferred) {
      deferred = listener->counts().deferred;
      quiet_since = Clock::now();
    }
  }
  const double settle_s = seconds_between(warmed, Clock::now());
  std::this_thread::sleep_until(std::max(flood_start + kFloodBeforeClients * kSlowBuild, Clock::now()));
  const std::string before_clients = counts_text(*listener);

  run_clients(clients, flood_start, Clock::now() + std::chrono::seconds(40) * kSlowBuild);
  flood.stop();

  std::printf("%s: %zu addresses: %s; %s; open files allowed %llu\n", label.c_str(), sources.size(),
              flood.summary().c_str(), flood.pace().c_str(), static_cast<unsigned long long>(open_files_));
  std::printf("%s: listener: %s; before the first client came (%.1f s after the warm-up): %s\n", label.c_str(),
              counts_text(*listener).c_str(), settle_s, before_clients.c_str());
  for (const Client& client : clients) std::printf("%s\n", client.report(label).c_str());
  std::fflush(stdout);

  // The flood ran through the Retry and filled the slots it may hold (all
  // of them, or its addresses' share) and turned them over; an answering
  // one took past their handshake at least as many (the others gave way
  // while their last flight was on its way).
  const uint64_t room = std::min(zd::quic::Endpoint::kMaxUnaccepted,
                                 sources.size() * zd::quic::Endpoint::kMaxUnacceptedPerAddress);
  EXPECT_GT(flood.through_retry(), 300u);
  if (answering) {
    EXPECT_GE(flood.answered(), room);
  }
  EXPECT_GT(listener->counts().made, 2 * room);
  for (const Client& client : clients) {
    EXPECT_GE(client.linked(), c.min_links > 0 ? c.min_links : expected_links(shape, client.history))
        << client.report(label);
  }
}

const std::vector<History> kEveryHistory = {History::kNone, History::kOne, History::kFive, History::kUnproven};

INSTANTIATE_TEST_SUITE_P(
    Floods, QuicLockout,
    ::testing::Values(Case{"thin", Shape::kThin, Stall::kAfterRetry, 150, false, kEveryHistory, 0},
                      Case{"dense", Shape::kDense, Stall::kAfterRetry, 150, false, kEveryHistory, 0},
                      Case{"thin_answered", Shape::kThin, Stall::kAfterAnswering, 150, false, kEveryHistory, 0},
                      Case{"dense_answered", Shape::kDense, Stall::kAfterAnswering, 150, false, kEveryHistory, 0},
                      // Faster than a client's round trip turns 32 slots over.
                      Case{"wide_400_mtls", Shape::kWide, Stall::kAfterRetry, 400, true,
                           {History::kNone, History::kOne, History::kFive}, 8},
                      Case{"thin_400_mtls", Shape::kThin, Stall::kAfterRetry, 400, true,
                           {History::kOne, History::kFive}, 6},
                      Case{"wide_answered_400", Shape::kWide, Stall::kAfterAnswering, 400, false, {History::kNone},
                           kAttempts}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The answering flood's handshakes get past their handshake at the
// listener: one that waits this long for the stream of a client past its
// handshake closes them all for want of it, with a line each, long before
// its handshake time-out would close one still short of it.
TEST_F(QuicLockoutFlood, AnsweringHandshakesGetPastTheirHandshakeAtTheListener) {
  tavrel::test::LogCapture log;
  zd::quic::QuicOptions opt;
  opt.stream_wait_ms = 300;
  opt.handshake_timeout_ms = 60000;
  auto listener = listen(listener_tls("named_server"), opt);
  ASSERT_TRUE(listener);
  constexpr int kHandshakes = 4;
  FloodPlan plan = FloodPlan::one_address(ipv4(127, 0, 0, 90), kHandshakes);
  plan.answer_first_flight = true;
  std::string why;
  HandshakeFlood flood(listener->port(), zd::quic::TlsContext::client(opener_tls("ca1"), &why), plan);
  ASSERT_TRUE(flood.bound_all());
  ASSERT_TRUE(wait_for([&] { return flood.answered() == kHandshakes; }, kEventWaitMs * kSlowBuild))
      << flood.answered() << " of " << kHandshakes << " answered";
  EXPECT_TRUE(wait_for([&] { return listener->connection_count() == 0; }, kEventWaitMs * kSlowBuild))
      << listener->connection_count() << " connections left";
  EXPECT_TRUE(wait_for([&] { return log.text().find("no stream opened within 300 ms") != std::string::npos; },
                       kEventWaitMs * kSlowBuild))
      << log.text();
  flood.stop();
}

}  // namespace
