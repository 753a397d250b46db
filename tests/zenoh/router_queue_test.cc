// Links that do not read what a router sends them: what waits for them is
// bounded, they are closed and the router says why, and its other clients
// are served meanwhile.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/capture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;
using Clock = std::chrono::steady_clock;

// Raw clients here send nothing while idle: no link may expire during a
// test, so only the bounds on what waits can close one.
constexpr uint64_t kLongLeaseMs = 60000;

// A raw client of the router from its own loopback address; null when its
// handshake failed.
std::unique_ptr<RawPeer> raw_client(int port, const std::string& source, uint8_t id) {
  auto raw = std::make_unique<RawPeer>(port, source.c_str());
  if (!raw->connected() || !raw->handshake(init_syn_bytes(wire::WhatAmI::kClient, id), nullptr, 0, kLongLeaseMs)) {
    return nullptr;
  }
  return raw;
}

wire::NetworkMessage declaration(const wire::Declaration& body) {
  wire::Declare d;
  d.body = body;
  return d;
}

// A value whose first four bytes number it.
zenoh::Bytes numbered(uint32_t n, size_t size) {
  std::vector<uint8_t> v(std::max<size_t>(size, 4), 0x33);
  std::memcpy(v.data(), &n, 4);
  return zenoh::Bytes(std::move(v));
}

// The lines a child prints, gathered by a thread of their own, so the
// child never waits on a full pipe while the test does other things.
class OutputLines {
 public:
  explicit OutputLines(ChildProcess& child)
      : thread_([this, &child] {
          while (!stop_) {
            std::string line = child.read_line(100);
            if (line.empty()) continue;
            std::lock_guard<std::mutex> lk(m_);
            lines_.push_back(std::move(line));
          }
        }) {}
  ~OutputLines() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::string text() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Clients declare a queryable each and then read nothing; eight others each
// send 1024 queries with a 60 KB payload, every one of which the router
// passes on to the silent ones. The router program keeps its resident memory
// under 300 MiB throughout (four of them took it past 1.8 GiB when nothing
// bounded what waits for a link), closes every silent link and logs why at
// most once a second, and a publisher and a subscriber across it keep
// exchanging all the while. Four reach their links' bounds; forty would
// hold 320 MiB at theirs, and reach the node's bound first.
TEST(ZenohRouterQueue, LinksThatDoNotReadAreClosedAndTheRouterStaysSmall) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr double kMemoryBoundMiB = 300;
#else
  // The router of a sanitizer build keeps shadow memory beside all it
  // allocates: its size says nothing of the router's own, and a far larger
  // bound only stops a runaway.
  constexpr double kMemoryBoundMiB = 2000;
#endif
  constexpr int kQueriesEach = 1024 / kSlowBuild;
  struct Case {
    int silent;
    const char* says;
  };
  const Case cases[] = {{4, "does not read"}, {40, "does not keep up"}};
  char dir_template[] = "/tmp/zenoh-router-queue-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.silent) + " silent links");
    const int port = free_port();
    const std::string config = dir + "/router.json5";
    std::ofstream(config) << router_listen(port, static_cast<int>(kLongLeaseMs));
    ChildProcess router({TAVREL_ZENOH_ROUTER, "-c", config});
    ASSERT_NE(router.find("serving on", 20000), "");
    const pid_t pid = router.pid();
    OutputLines log(router);

    // The legitimate pair.
    auto sub_session = open_session(client_connect(port));
    auto pub_session = open_session(client_connect(port));
    // Probes (numbered 0) until the route is there; then the values counted.
    constexpr uint32_t kCounted = 1;
    std::atomic<int> probes{0}, received{0};
    auto sub = sub_session.declare_subscriber(
        zenoh::KeyExpr("queue/flow"),
        [&](const zenoh::Sample& s) {
          uint32_t n = 0;
          if (s.get_payload().size() >= 4) std::memcpy(&n, s.get_payload().data(), 4);
          ++(n >= kCounted ? received : probes);
        },
        zenoh::closures::none);
    zenoh::Session::PublisherOptions blocking;
    blocking.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
    auto pub = pub_session.declare_publisher(zenoh::KeyExpr("queue/flow"), std::move(blocking));
    ASSERT_TRUE(wait_for(
        [&] {
          pub.put(numbered(0, 200));
          return probes.load() > 0;
        },
        kEventWaitMs * kSlowBuild));

    // Those that stop reading, once a query shows the router passes them on.
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < c.silent; ++i) {
      silent.push_back(raw_client(port, "127.0.1." + std::to_string(2 + i), static_cast<uint8_t>(i)));
      ASSERT_NE(silent.back(), nullptr);
      silent.back()->send_net(declaration(wire::DeclareQueryable{1, wire::WireExpr{0, "queue/ask/**", false}, false}));
    }
    for (auto& s : silent) {
      const bool reached = wait_for(
          [&] {
            zenoh::Session::GetOptions opts;
            opts.timeout_ms = 100;
            sub_session.get(zenoh::KeyExpr("queue/ask/probe"), "", [](const zenoh::Reply&) {}, [] {}, std::move(opts));
            return s->until([](const wire::NetworkMessage& nm) { return std::holds_alternative<wire::Request>(nm); },
                            200);
          },
          kEventWaitMs * kSlowBuild);
      ASSERT_TRUE(reached) << "a silent client was never sent a query";
    }
    const double before = status_mib(pid, "VmRSS:");

    // The attack, and the pair's traffic meanwhile; memory sampled throughout.
    std::atomic<bool> over{false}, attack_done{false};
    std::atomic<double> most{0};
    std::thread sampler([&] {
      while (!attack_done) {
        const double rss = status_mib(pid, "VmRSS:");
        if (rss > most) most = rss;
        if (rss > kMemoryBoundMiB) over = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::atomic<int> sent_during{0};
    std::thread publisher([&] {
      while (!attack_done) {
        pub.put(numbered(kCounted + static_cast<uint32_t>(sent_during++), 200));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const std::vector<uint8_t> payload(60000, 0x61);
    std::vector<std::unique_ptr<RawPeer>> askers;
    for (int i = 0; i < 8; ++i) {
      askers.push_back(raw_client(port, "127.0.2." + std::to_string(2 + i), static_cast<uint8_t>(0x80 + i)));
      ASSERT_NE(askers.back(), nullptr);
    }
    const auto began = Clock::now();
    std::atomic<int> asked{0}, askers_done{0};
    std::vector<std::thread> asking;
    for (auto& a : askers) {
      asking.emplace_back([&, raw = a.get()] {
        for (uint32_t q = 1; q <= kQueriesEach && !over; ++q) {
          wire::Request req;
          req.id = q;
          req.key = wire::WireExpr{0, "queue/ask/x", false};
          req.timeout_ms = kLongLeaseMs;
          req.query.body = wire::QueryBody{{}, wire::Slice(payload)};
          raw->send_net(req);
          ++asked;
        }
        ++askers_done;
      });
    }
    // Bounded: a router that stops reading the askers, or grows past the
    // bound, is killed, which ends their sends.
    const bool finished = wait_for([&] { return askers_done == 8 || over; }, 120000);
    if (!finished || over) router.kill_now();
    for (auto& t : asking) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    attack_done = true;
    publisher.join();
    sampler.join();
    ASSERT_TRUE(finished) << "the askers could not send within two minutes";
    ASSERT_FALSE(over) << "the router's resident memory passed " << kMemoryBoundMiB << " MiB after " << asked.load()
                       << " queries";
    const int received_during = received.load();
    const double peak = status_mib(pid, "VmHWM:");
    std::printf("%d silent links: router resident %.0f MiB before, at most %.0f MiB sampled during %d queries "
                "in %.1f s, peak %.0f MiB\n",
                c.silent, before, most.load(), asked.load(), seconds, peak);
    std::printf("pair across it during the attack: %d of %d samples\n", received_during, sent_during.load());
    EXPECT_EQ(asked.load(), 8 * kQueriesEach);
    EXPECT_LT(peak, kMemoryBoundMiB);
    EXPECT_GE(received_during, sent_during.load() / (2 * kSlowBuild)) << "the pair stalled during the attack";

    // The silent ones were closed: each sees the end of its link after what
    // was sent before it, and the router said why, a line a second at most.
    for (auto& s : silent) EXPECT_TRUE(s->closed_by_peer(kEventWaitMs * kSlowBuild));
    EXPECT_GE(log.count(c.says), 1u) << log.text();
    EXPECT_LE(log.count("zenoh: closing link"), static_cast<size_t>(seconds) + 2) << log.text();

    // Everything the pair sent arrives, and so does what it sends after.
    for (int i = 0; i < 200; ++i) pub.put(numbered(kCounted + static_cast<uint32_t>(sent_during + i), 200));
    const int total = sent_during + 200;
    EXPECT_TRUE(wait_for([&] { return received.load() == total; }, kEventWaitMs * kSlowBuild))
        << received.load() << " of " << total << " samples; the router said:\n"
        << log.text();
    log.stop();
    EXPECT_EQ(router.terminate(), 0);
    ::unlink(config.c_str());
  }
  ::rmdir(dir.c_str());
}

// A subscriber that stops reading cannot hold up a blocking publisher
// through the router for long: the router's thread that passes the
// publisher's data on waits for it no longer than its stall time, then
// closes it. The publisher keeps its link and the other subscriber gets
// everything.
TEST(ZenohRouterQueue, BlockingPublisherIsNotHeldBehindASubscriberThatDoesNotRead) {
  tavrel::test::LogCapture log;
  const int port = free_port();
  auto router = open_session(router_listen(port, static_cast<int>(kLongLeaseMs)));
  auto sub_session = open_session(client_connect(port));
  auto pub_session = open_session(client_connect(port));
  // The longest the subscriber went without a value: as long as the
  // router's thread passing the publisher's data on was held.
  // The first probes can reach the router before it knows this subscriber:
  // the values judged are the large ones, sent once both routes are known.
  std::atomic<int> received{0}, large{0};
  std::atomic<int64_t> last_ns{0}, longest_gap_ns{0};
  auto sub = sub_session.declare_subscriber(
      zenoh::KeyExpr("queue/block/data"),
      [&](const zenoh::Sample& s) {
        const int64_t now = Clock::now().time_since_epoch().count();
        if (received++ > 0) longest_gap_ns = std::max<int64_t>(longest_gap_ns, now - last_ns);
        last_ns = now;
        if (s.get_payload().size() > 10) ++large;
      },
      zenoh::closures::none);
  auto silent = raw_client(port, "127.0.0.2", 1);
  ASSERT_NE(silent, nullptr);
  silent->send_net(declaration(wire::DeclareSubscriber{1, wire::WireExpr{0, "queue/block/**", false}}));
  zenoh::Session::PublisherOptions blocking;
  blocking.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
  auto pub = pub_session.declare_publisher(zenoh::KeyExpr("queue/block/data"), std::move(blocking));
  int probes = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        pub.put(numbered(static_cast<uint32_t>(probes++), 10));
        return silent->until([](const wire::NetworkMessage& nm) { return std::holds_alternative<wire::Push>(nm); },
                             100) &&
               received.load() > 0;
      },
      kEventWaitMs * kSlowBuild));

  // Far more than the silent subscriber's socket and queue hold.
  constexpr int kValues = 1000;
  for (int i = 0; i < kValues; ++i) pub.put(numbered(static_cast<uint32_t>(probes + i), 60000));
  EXPECT_TRUE(silent->closed_by_peer(kEventWaitMs * kSlowBuild));
  EXPECT_TRUE(wait_for([&] { return large.load() == kValues; }, kEventWaitMs * kSlowBuild))
      << large.load() << " of " << kValues;
  const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(longest_gap_ns))
                          .count();
  std::printf("longest wait of the subscriber: %lld ms\n", static_cast<long long>(gap_ms));
  // It used to be 5 s, as long as a client waits before giving up its own
  // link: the publisher could lose its link to a stranger that stopped reading.
  EXPECT_LT(gap_ms, 4000 * kSlowBuild);
  EXPECT_EQ(zenoh::detail::session_link_count(pub_session), 1u) << "the publisher lost its link";
  EXPECT_TRUE(wait_for([&] { return log.text().find("does not read") != std::string::npos; }, kEventWaitMs))
      << log.text();
}

}  // namespace
