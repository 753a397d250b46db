// A quic/ listener under a flood of fresh handshakes from 200 loopback
// addresses, each sender following the listener's Retry and then vanishing:
// new clients must still link within 2 s, also over a slow path, and a pair
// linked before the flood must keep its samples flowing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/quic.h"
#include "zenoh/link/quic_endpoint.h"
#include "zenoh/quic_fixture.h"
#include "zenoh/quic_handshake_flood.h"
#include "zenoh/quic_pair.h"
#include "zenoh/test_support.h"
#include "zenoh/udp_relay.h"

namespace {

using namespace zenoh::detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zenoh_test::FloodPlan;
using zenoh_test::HandshakeFlood;
using zenoh_test::kSlowBuild;

// Samples of 8 bytes (a batch holding a running number), one every 5 ms,
// from one end of a link; the other end counts those it got, in order,
// before `count_until`, and how late the latest of them was.
class SampleStream {
 public:
  static constexpr uint32_t kSamples = 1000;
  static constexpr auto kPeriod = milliseconds(5);
  struct Received {
    uint32_t count = 0;
    long most_late_ms = 0;
    bool written = false;  // the writer sent them all
  };

  SampleStream(Link& from, Link& to, Clock::time_point start, Clock::time_point count_until)
      : writer_(std::async(std::launch::async, [&from, start] { return write(from, start); })),
        reader_(std::async(std::launch::async, [&to, start, count_until] { return read(to, start, count_until); })) {}
  Received received() {
    Received r = reader_.get();
    r.written = writer_.get();
    return r;
  }

 private:
  static bool write(Link& link, Clock::time_point start) {
    for (uint32_t i = 0; i < kSamples; ++i) {
      std::this_thread::sleep_until(start + i * kPeriod);
      const uint8_t b[8] = {6, 0, uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24), 0x5a, 0xa5};
      if (!link.write_all(b, sizeof b)) return false;
    }
    return true;
  }
  static Received read(Link& link, Clock::time_point start, Clock::time_point until) {
    Received r;
    uint8_t b[8];
    size_t have = 0;
    while (r.count < kSamples) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      ssize_t n = link.read_some(b + have, sizeof b - have, static_cast<int>(std::min<long>(left, 100)));
      if (n == -2) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      if (have < sizeof b) continue;
      have = 0;
      const uint32_t index = b[2] | b[3] << 8 | b[4] << 16 | uint32_t(b[5]) << 24;
      if (index != r.count || b[0] != 6 || b[6] != 0x5a || b[7] != 0xa5) break;  // the stream broke
      ++r.count;
      auto late = std::chrono::duration_cast<milliseconds>(Clock::now() - (start + index * kPeriod)).count();
      r.most_late_ms = std::max<long>(r.most_late_ms, late);
    }
    return r;
  }

  std::future<bool> writer_;
  std::future<Received> reader_;
};

// Descriptors this process has open.
int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 65536; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// Heap in use, in bytes; 0 where the allocator is a sanitizer's, which
// does not tell.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 0;
#else
  return mallinfo2().uordblks;
#endif
}

class QuicFlood : public zenoh_test::QuicFixture {
 protected:
  static std::shared_ptr<quic::TlsContext> flood_tls() {
    std::string why;
    auto tls = quic::TlsContext::client(opener_tls("ca1"), &why);
    EXPECT_TRUE(tls) << why;
    return tls;
  }
  static std::string counts_text(const QuicListener& l) {
    const quic::Endpoint::Counts c = l.counts();
    return std::to_string(c.made) + " connections made, " + std::to_string(c.deferred) +
           " new clients left for their next try, " + std::to_string(c.too_fast) + " refused as too fast, " +
           std::to_string(c.kernel_drops) + " datagrams dropped by the kernel";
  }
};

TEST_F(QuicFlood, FreshHandshakesFromManyAddressesNeitherLockOutNewClientsNorStarveLinkedOnes) {
  const int link_within_ms = 2000 * kSlowBuild;
  // The listener keeps its real time-outs: an unanswered handshake would
  // hold its slot for 10 s.
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  zenoh_test::Pair linked = zenoh_test::connect_pair(*listener, "127.0.0.1", opener_tls("ca1"));
  ASSERT_TRUE(zenoh_test::carries_data(linked)) << "the pair linked before the flood";

  HandshakeFlood flood(listener->port(), flood_tls(), FloodPlan());  // 200 addresses, 3000 a second
  ASSERT_TRUE(flood.bound_all()) << "cannot bind the flood's senders to 127.0.0.2-201";
  const auto start = Clock::now();

  // The linked pair streams 1000 samples each way over 5 s from 1 s into
  // the flood; each end counts what it got by 1 s after the last was sent.
  const auto samples_from = start + milliseconds(1000);
  const auto count_until =
      samples_from + SampleStream::kSamples * SampleStream::kPeriod + milliseconds(1000) * kSlowBuild;
  SampleStream there(*linked.opener, *linked.acceptor, samples_from, count_until);
  SampleStream back(*linked.acceptor, *linked.opener, samples_from, count_until);

  // New clients meanwhile, every other one over a path that holds each
  // datagram 30 ms each way.
  std::this_thread::sleep_until(start + milliseconds(1000));
  size_t most = 0;
  std::string times;
  for (int attempt = 0; attempt < 6; ++attempt) {
    const bool slow = attempt % 2 == 1;
    SCOPED_TRACE((slow ? "client over a slow path, attempt " : "client, attempt ") + std::to_string(attempt));
    std::unique_ptr<zenoh_test::UdpRelay> relay;
    if (slow) {
      relay = std::make_unique<zenoh_test::UdpRelay>(listener->port());
      relay->delay(milliseconds(30));
    }
    const auto t0 = Clock::now();
    zenoh_test::Pair p = zenoh_test::connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), {}, link_within_ms,
                                                  relay ? relay->port() : 0, true);
    times += " " + std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
    EXPECT_TRUE(zenoh_test::carries_data(p));
    most = std::max(most, listener->connection_count());
    std::this_thread::sleep_for(milliseconds(300));
  }
  const SampleStream::Received got_there = there.received();
  const SampleStream::Received got_back = back.received();
  // A build or a machine too slow for the flood's pace floods longer, up
  // to 20 s in all, rather than fail for it.
  zenoh_test::wait_for([&] { return flood.through_retry() > 1000; },
                       static_cast<int>(
                           std::chrono::duration_cast<milliseconds>(start + milliseconds(20000) - Clock::now()).count()));
  flood.stop();

  std::printf("flood from 200 addresses: %s; listener: %s\n", flood.summary().c_str(), counts_text(*listener).c_str());
  std::printf("clients linked in%s ms; samples received %u and %u of %u, the latest %ld and %ld ms late; at most %zu "
              "connections at once (bound %zu)\n",
              times.c_str(), got_there.count, got_back.count, SampleStream::kSamples, got_there.most_late_ms,
              got_back.most_late_ms, most, quic::Endpoint::kMaxUnaccepted + 4);
  EXPECT_GT(flood.through_retry(), 1000u) << "the flood did not run";
  EXPECT_TRUE(got_there.written && got_back.written) << "the linked pair broke";
  EXPECT_GE(got_there.count, SampleStream::kSamples * 95 / 100);
  EXPECT_GE(got_back.count, SampleStream::kSamples * 95 / 100);
  // The unfinished handshakes stayed within their slots, beside the links:
  // the pair's, the new client's, and earlier clients' still closing.
  EXPECT_LE(most, quic::Endpoint::kMaxUnaccepted + 4);
}

// Clients that complete their handshake and then wait before they open
// their stream, the oldest unfinished connections when a flood of fresh
// handshakes starts. Behind a client certificate the listener verified
// they keep their slots: no stranger gets that far. Without one, anyone
// can complete the handshake and stall there, so they give way as any
// connection that stalled does. The listener waits for their stream
// longer than the flood may last (their idle time-out, 30 s, is longer
// still): only an eviction closes one.
TEST_F(QuicFlood, ClientPastItsHandshakeKeepsItsSlotThroughAFloodOfFreshOnesOnlyWithAVerifiedCertificate) {
  struct Case {
    const char* what;
    bool mtls;
    const char* client_cert;
    bool kept;
  };
  const Case cases[] = {
      {"mutual TLS: a verified client", true, "purpose_client", true},
      {"no client certificate asked for", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quic::QuicOptions opt;
    opt.stream_wait_ms = 60000;
    auto listener = listen(listener_tls("named_server", c.mtls), opt);
    ASSERT_TRUE(listener);
    std::vector<std::unique_ptr<Link>> waiting;
    for (int i = 0; i < 3; ++i) {
      std::string why;
      waiting.push_back(zenoh_test::connect_without_stream(*listener, opener_tls("ca1", c.client_cert), &why));
      ASSERT_TRUE(waiting.back()) << why;
    }
    FloodPlan plan;
    plan.per_second = 2000;
    HandshakeFlood flood(listener->port(), flood_tls(), plan);
    ASSERT_TRUE(flood.bound_all());
    // At least 3 s, and on a machine (or in a build) too slow to reach the
    // pace in that time, until the flood has done as much: 500 handshakes
    // through the Retry, the slots filled and turned over.
    const auto start = Clock::now();
    std::this_thread::sleep_for(milliseconds(3000));
    zenoh_test::wait_for(
        [&] { return flood.through_retry() > 500 && listener->counts().made > quic::Endpoint::kMaxUnaccepted; },
        12000 * kSlowBuild);
    const double flood_s = std::chrono::duration<double>(Clock::now() - start).count();
    flood.stop();
    std::printf("%s: flood from 200 addresses for %.1f s: %s; listener: %s\n", c.what, flood_s,
                flood.summary().c_str(), counts_text(*listener).c_str());
    ASSERT_GT(flood.through_retry(), 500u) << "the flood did not run";
    ASSERT_GT(listener->counts().made, quic::Endpoint::kMaxUnaccepted) << "the flood never filled the slots";
    // A closed one reads its end at once; one kept reads nothing.
    uint8_t b[8];
    for (auto& w : waiting) {
      if (c.kept) {
        EXPECT_EQ(w->read_some(b, sizeof b, 200), Link::kTimeout);
      } else {
        EXPECT_NE(w->read_some(b, sizeof b, 2000 * kSlowBuild), Link::kTimeout);
      }
    }
  }
}

TEST_F(QuicFlood, OneAddressStartsHandshakesAtItsRateWhileOthersLink) {
  // Eight sockets on 127.0.0.2 start handshakes as fast as the listener
  // answers them; a client from 127.0.0.1 links meanwhile.
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  FloodPlan plan;
  plan.hosts = 1;
  plan.sockets_per_host = 8;
  plan.per_second = 1000;
  plan.threads = 1;
  HandshakeFlood flood(listener->port(), flood_tls(), plan);
  ASSERT_TRUE(flood.bound_all());
  std::this_thread::sleep_for(milliseconds(500));
  zenoh_test::Pair p =
      zenoh_test::connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), {}, 2000 * kSlowBuild, 0, true);
  EXPECT_TRUE(zenoh_test::carries_data(p));
  // 1.5 s more, longer (up to 10 s) where the machine does not reach the
  // flood's pace: its rate is judged over the time it ran.
  std::this_thread::sleep_for(milliseconds(1500));
  zenoh_test::wait_for([&] { return flood.through_retry() > 200; }, 8000);
  flood.stop();
  const quic::Endpoint::Counts c = listener->counts();
  std::printf("flood from 1 address: %s; listener: %s\n", flood.summary().c_str(), counts_text(*listener).c_str());
  ASSERT_GT(flood.through_retry(), 200u) << "the flood did not run";
  EXPECT_GT(c.too_fast, 0u);
  // Its burst and its rate over the flood's time, the client's one, and a
  // second's worth for a slow start of the clock.
  const double allowed = HandshakeRate::kBurst + HandshakeRate::kPerSecond * (flood.seconds() + 1) + 1;
  EXPECT_LE(static_cast<double>(c.made), allowed);
}

// A client whose group links often beside a flood spread so thin over 200
// addresses that each of them starts fewer handshakes than the client's
// group does: counted by handshakes asked for, the client's group is the
// busiest, and its handshake over a slow path (still at its first flight
// when the next flood handshake comes) was the one to give way. Counted by
// handshakes left unfinished, the flood's groups are the busy ones.
TEST_F(QuicFlood, AClientThatLinksOftenIsNotTakenForAFloodSpreadThinOverManyAddresses) {
  const int link_within_ms = 2000 * kSlowBuild;
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  constexpr int kEarlierLinks = 12;  // within the group's burst, with the attempts below
  for (int i = 0; i < kEarlierLinks; ++i) {
    zenoh_test::Pair p =
        zenoh_test::connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), {}, link_within_ms, 0, true);
    ASSERT_TRUE(p.opener && p.acceptor) << "earlier link " << i << ": " << p.why;
  }
  FloodPlan plan;
  plan.per_second = 200;  // one a second from each address
  HandshakeFlood flood(listener->port(), flood_tls(), plan);
  ASSERT_TRUE(flood.bound_all());
  // The flood holds every slot before the client comes: its handshakes
  // last the listener's time-out (10 s), more than it takes to fill them;
  // twice that time to get there.
  const uint64_t filled = kEarlierLinks + quic::Endpoint::kMaxUnaccepted + 8;
  const auto filled_by = Clock::now() + milliseconds(2000 + 2000 * filled / plan.per_second) * kSlowBuild;
  while (listener->counts().made < filled && Clock::now() < filled_by) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GE(listener->counts().made, filled) << "the flood did not run";
  std::string times;
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    zenoh_test::UdpRelay relay(listener->port());
    relay.delay(milliseconds(30));
    const auto t0 = Clock::now();
    zenoh_test::Pair p = zenoh_test::connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), {}, link_within_ms,
                                                  relay.port(), true);
    times += " " + std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
    EXPECT_TRUE(zenoh_test::carries_data(p)) << p.why;
  }
  flood.stop();
  std::printf("flood from 200 addresses: %s; listener: %s; the client over a slow path linked in%s ms\n",
              flood.summary().c_str(), counts_text(*listener).c_str(), times.c_str());
}

}  // namespace

namespace {

// What a handshake in progress costs the listener: no descriptor (the
// reader's wake-up descriptor comes with the link), and a heap bounded so
// that every slot held, kMaxUnaccepted of them, stays within 160 MiB.
TEST_F(QuicFlood, AnUnfinishedHandshakeHoldsNoDescriptorAndABoundedHeap) {
  constexpr size_t kMostHeapEach = 160 * 1024;
  quic::QuicOptions opt;
  opt.handshake_timeout_ms = 60000;  // they stay until the listener closes them
  auto listener = listen(listener_tls("named_server"), opt);
  ASSERT_TRUE(listener);
  // One handshake from each of 600 addresses, following the Retry, then
  // silent; their sockets are open before anything is counted.
  FloodPlan plan;
  plan.first = zenoh_test::ipv4(127, 3, 0, 1);
  plan.hosts = 600;
  // Slow enough that the listener leaves few for a later turn: those come
  // no more.
  plan.per_second = 500 / kSlowBuild;
  plan.threads = 1;
  plan.rounds = 1;
  HandshakeFlood flood(listener->port(), flood_tls(), plan);
  ASSERT_TRUE(flood.bound_all());
  ASSERT_TRUE(zenoh_test::wait_for([&] { return flood.opened() == 600; }, 5000 * kSlowBuild));
  // Until the count holds still (a few first packets, left for a later
  // turn, never come again).
  size_t held = 0;
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(milliseconds(100));
    const size_t now = listener->connection_count();
    still = now == held ? still + 1 : 0;
    held = now;
  }
  ASSERT_GE(held, 200u) << counts_text(*listener);
  const int descriptors_held = open_descriptors();
  const size_t heap_held = heap_in_use();
  listener->shutdown();
  ASSERT_TRUE(zenoh_test::wait_for([&] { return listener->connection_count() == 0; }, 5000 * kSlowBuild));
  const int descriptors_after = open_descriptors();
  const size_t heap_after = heap_in_use();
  const double heap_each = heap_held > heap_after ? static_cast<double>(heap_held - heap_after) / held : 0.0;
  std::printf("%zu unfinished handshakes held %d descriptors more than none\n", held,
              descriptors_held - descriptors_after);
  if (heap_held > 0) std::printf("and %.1f KiB of heap each\n", heap_each / 1024);
  EXPECT_LE(descriptors_held, descriptors_after);
  if (heap_held > 0) {
    EXPECT_LE(heap_each, kMostHeapEach);
  }
  flood.stop();
}

// A client whose link finds no descriptor left for its reader (the
// process at its limit of open files) is refused with a line, its
// connection closed whole; the listener goes on and takes the next client
// once descriptors are free again.
TEST_F(QuicFlood, AClientRefusedForWantOfADescriptorLeavesNothingHalfMade) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks beside it test memory through a pipe
  // before each virtual call they have not seen yet: with no descriptor
  // left they take every such call for one on no object.
  GTEST_SKIP() << "the sanitizer's own checks need descriptors";
#endif
  tavrel::test::LogCapture log;
  auto listener = listen(listener_tls("named_server"));
  ASSERT_TRUE(listener);
  // Its datagrams 100 ms each way: time to run out of descriptors between
  // its first packet and its stream.
  zenoh_test::UdpRelay relay(listener->port());
  relay.delay(milliseconds(100));
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  auto refused = std::async(std::launch::async, [&] {
    return zenoh_test::connect_pair(*listener, "127.0.0.1", opener_tls("ca1"), {}, 2000 * kSlowBuild, relay.port(),
                                    true);
  });
  ASSERT_TRUE(zenoh_test::wait_for([&] { return listener->counts().made >= 1; }, 2000 * kSlowBuild));
  // No descriptor left: the lowest free number is the limit.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Only until the refusal: a sanitizer's checks need descriptors too.
  const bool said = zenoh_test::wait_for(
      [&] { return log.text().find("no descriptor left for its link") != std::string::npos; }, 4000 * kSlowBuild);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_TRUE(said) << log.text();
  zenoh_test::Pair p = refused.get();
  EXPECT_FALSE(p.acceptor) << "the listener handed out a link it had no descriptor for";
  EXPECT_TRUE(zenoh_test::wait_for([&] { return listener->connection_count() == 0; }, 2000 * kSlowBuild))
      << listener->connection_count() << " connections left";
  zenoh_test::Pair q = zenoh_test::connect_pair(*listener, "127.0.0.1", opener_tls("ca1"));
  EXPECT_TRUE(zenoh_test::carries_data(q));
}

}  // namespace
