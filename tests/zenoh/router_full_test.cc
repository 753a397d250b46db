// A router whose declarations are full: a newcomer holding little is served
// by closing the links of the address holding the most; flooders that fill
// it again close each other in turn, never the small client; one asking for
// more while holding the most is refused itself; memory stays bounded.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/capture.h"
#include "zenoh/router_clients.h"
#include "zenoh/session/limits.h"

namespace {

using namespace zenoh_test;
namespace zd = zenoh::detail;
long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Flooders from as many addresses as it takes, each at its address's limits
// with keys that all differ (two chunks each, as long as its bytes of keys
// allow: the most memory a declaration can cost), fill the router program's
// node. A publisher and a subscriber from another address then declare a
// few keys: the subscriber is served within 2 s of connecting, the flooder
// closed to make room saw CLOSE "max sessions", and the pair loses nothing
// while the closed flooders come back and fill the node again, closing each
// other in turn. The router stays under 300 MB throughout.
TEST(ZenohRouterFullNode, LegitimatePairIsServedWhileFloodersFillTheNode) {
  const int port = free_port();
  RouterProgram router(port);
  ASSERT_TRUE(router.serving());

  const int per_address = static_cast<int>(zd::kAddressLimits.declarations);
  const int addresses = static_cast<int>((zd::kNodeLimits.declarations + per_address - 1) / per_address);
  const size_t key_length = std::min({zd::kMaxKeyBytes, zd::kAddressLimits.key_bytes / per_address,
                                      zd::kNodeLimits.key_bytes / zd::kNodeLimits.declarations}) -
                            1;
  auto flood = [&](int who) {
    return keys(per_address, [&](int i) {
      const std::string id = std::to_string(who) + "-" + std::to_string(i) + "-";
      const size_t half = key_length / 2;
      return id + std::string(half - id.size(), 'a') + "/" + id + std::string(key_length - half - 1 - id.size(), 'b');
    });
  };
  auto source = [](int who) { return "127.0.0." + std::to_string(2 + who); };
  std::vector<std::unique_ptr<RawClient>> flooders;
  const auto filling = Clock::now();
  for (int who = 0; who < addresses; ++who) {
    flooders.push_back(std::make_unique<RawClient>(port, source(who), static_cast<uint8_t>(who)));
    ASSERT_TRUE(flooders.back()->ok());
    flooders.back()->send_packed(subscribers(flood(who)));
    EXPECT_TRUE(flooders.back()->synced()) << "flooder " << who;
  }
  std::printf("%d addresses declared %d subscribers of %zu-byte keys in %lld ms\n", addresses, addresses * per_address,
              key_length, ms_since(filling));
  // Which flooders the router has closed (and taken out of `flooders`),
  // after each saw CLOSE "max sessions".
  auto closed = [&] {
    std::vector<int> out;
    for (int who = 0; who < addresses; ++who) {
      auto& f = flooders[static_cast<size_t>(who)];
      if (!f || !f->raw().hung_up()) continue;
      EXPECT_EQ(close_reason(f->raw()), wire::close_reason::kMaxSessions) << "flooder " << who;
      f.reset();
      out.push_back(who);
    }
    return out;
  };

  // The legitimate pair, judged from the moment it connects.
  const auto connected = Clock::now();
  auto sub_session = open_session(client_connect(port));
  // Probes until the route is there (some may go before it is); then the
  // samples counted.
  Counter got, counted;
  std::vector<zenoh::Subscriber<void>> subs;
  for (const char* key : {"legit/data", "legit/status", "legit/log"}) {
    subs.push_back(sub_session.declare_subscriber(
        zenoh::KeyExpr(key),
        [&](const zenoh::Sample& s) { (s.get_payload().as_string() == "counted" ? counted : got).add(); },
        zenoh::closures::none));
  }
  auto pub_session = open_session(client_connect(port));
  zenoh::Session::PublisherOptions opts;
  opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
  auto pub = pub_session.declare_publisher(zenoh::KeyExpr("legit/data"), std::move(opts));
  const bool served = wait_for(
      [&] {
        pub.put(zenoh::Bytes("probe"));
        return got.get() > 0;
      },
      kEventWaitMs * kSlowBuild);
  const long long took = ms_since(connected);
  ASSERT_TRUE(served) << "the legitimate subscriber got nothing in " << took << " ms";
  EXPECT_LE(took, 2000 * kSlowBuild) << "the legitimate subscriber waited " << took << " ms";
  std::printf("legitimate pair served %lld ms after connecting\n", took);
  std::vector<int> gone;
  ASSERT_TRUE(wait_for([&] { return !(gone = closed()).empty(); }, kEventWaitMs * kSlowBuild))
      << "no flooder was closed to make room";
  EXPECT_EQ(gone.size(), 1u);
  EXPECT_NE(router.process().find("which kept the most (" + std::to_string(per_address) + ")",
                                  kEventWaitMs * kSlowBuild),
            "");

  // The closed flooders come back and fill the node again, while the pair
  // goes on: each comeback closes another flooder, never the pair.
  std::atomic<int> more{0};
  Repeater publisher(std::chrono::milliseconds(1), [&](int) {
    pub.put(zenoh::Bytes("counted"));
    ++more;
  });
  for (int round = 0; round < 3; ++round) {
    const int back = gone.front();
    flooders[static_cast<size_t>(back)] =
        std::make_unique<RawClient>(port, source(back), static_cast<uint8_t>(0x10 * (round + 1) + back));
    ASSERT_TRUE(flooders[static_cast<size_t>(back)]->ok());
    flooders[static_cast<size_t>(back)]->send_packed(subscribers(flood(back)));
    ASSERT_TRUE(flooders[static_cast<size_t>(back)]->synced()) << "round " << round;
    ASSERT_TRUE(wait_for([&] { return !(gone = closed()).empty(); }, kEventWaitMs * kSlowBuild)) << "round " << round;
    EXPECT_EQ(gone.size(), 1u) << "round " << round;
    EXPECT_NE(gone.front(), back) << "the flooder coming back closed itself";
  }
  publisher.stop();
  const int sent = more.load();
  EXPECT_TRUE(counted.wait_for_count(sent, kEventWaitMs * kSlowBuild))
      << counted.get() << " of " << sent << " samples came";
  EXPECT_EQ(counted.get(), sent);

  const double peak_mb = router.peak_mib() * 1.048576;
  std::printf("router peak resident size %.0f MB with the node full\n", peak_mb);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory says nothing of the router's own.
  EXPECT_LT(peak_mb, 300.0);
#endif
}

// What one unit of a resource is, and how many of them an address may hold.
struct Resource {
  const char* name;  // as the log says it
  int per_address;
  bool interests;    // units are interests, not subscribers
  // The keys of n units, numbered from `first`, of `who`.
  std::function<std::vector<std::string>(const std::string& who, int first, int n)> keys;
};

std::vector<Resource> resources() {
  auto numbered = [](const std::string& who, int first, int n, const std::function<std::string(int)>& tail) {
    return keys(n, [&, first](int i) { return "full/" + who + "/k" + std::to_string(first + i) + tail(first + i); });
  };
  auto plain = [=](const std::string& who, int first, int n) { return numbered(who, first, n, [](int) { return ""; }); };
  return {
      {"declarations", static_cast<int>(zd::kAddressLimits.declarations), false, plain},
      {"interests", static_cast<int>(zd::kAddressLimits.interests), true, plain},
      // A key of 61680 bytes, one to a batch: 34 fill an address's bytes.
      {"bytes of keys", 34, false,
       [=](const std::string& who, int first, int n) {
         return numbered(who, first, n, [&](int i) {
           const size_t head = ("full/" + who + "/k" + std::to_string(i) + "/").size();
           return "/" + std::string(61680 - head, 'p');
         });
       }},
      // A key whose 128 chunks are all its own (beyond the two every key of
      // the link shares): 255 fill an address's chunks.
      {"chunks of keys", 255, false,
       [=](const std::string& who, int first, int n) {
         return numbered(who, first, n, [](int) {
           std::string tail;
           for (int c = 0; c < 127; ++c) tail += "/x";
           return tail;
         });
       }},
      // A subscriber through a glob of its own with text between two "$*".
      {"chunks with text between two '$*'", static_cast<int>(zd::kAddressLimits.middle_globs), false,
       [=](const std::string& who, int first, int n) {
         return numbered(who, first, n, [](int i) { return "/$*m" + std::to_string(i) + "$*"; });
       }},
  };
}

// Sends n units of `r`, numbered from `first`, of `who`.
void send_units(RawClient& c, const Resource& r, const std::string& who, int first, int n) {
  const auto k = r.keys(who, first, n);
  const uint32_t id = static_cast<uint32_t>(first + 1);
  c.send_packed(r.interests ? interests(k, id) : subscribers(k, id));
}

// A node full of one resource: who goes when one more asks. Holders from
// their own addresses; a small client stays through every case.
//  - A newcomer holding little: the address holding the most goes, every
//    link of it, with CLOSE "max sessions" and a log line; the newcomer, the
//    other holders and the small client keep their links.
//  - One of five holders, filling the node between them, asks for more and
//    so holds the most: it is refused (CLOSE "invalid"); nobody else goes.
// Every resource a node has a limit on, and which fills with few units
// (globs with text between two "$*": 16 an address) as with many.
TEST(ZenohRouterFullNode, TheLargestHolderGoesNeverTheSmallNewcomer) {
  tavrel::test::LogCapture log;
  for (const Resource& r : resources()) {
    for (const bool newcomer_small : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (newcomer_small ? ", newcomer holding little" : ", asker holding the most"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the case before held back no line of this one
      const size_t lines_before = log.Lines().size();
      const int port = free_port();
      auto router = open_session(router_text(port));
      uint8_t zid = 0;
      struct Holder {
        std::string source;
        std::vector<std::unique_ptr<RawClient>> links;
      };
      std::vector<Holder> holders;
      // `units` from a new address, over `links` links.
      auto hold = [&](int units, int links) {
        Holder h;
        h.source = "127.0.0." + std::to_string(2 + holders.size());
        const std::string who = "h" + std::to_string(holders.size());
        int first = 0;
        for (int l = 0; l < links; ++l) {
          const int share = l + 1 == links ? units - first : units / links;
          h.links.push_back(std::make_unique<RawClient>(port, h.source, zid++));
          EXPECT_TRUE(h.links.back()->ok());
          send_units(*h.links.back(), r, who, first, share);
          EXPECT_TRUE(h.links.back()->synced());
          first += share;
        }
        holders.push_back(std::move(h));
      };
      auto hung_up = [](Holder& h) {
        size_t n = 0;
        for (auto& l : h.links) n += l->raw().hung_up();
        return n;
      };
      const int full = r.per_address;
      if (newcomer_small) {
        // Four holders fill the node within a few units (the first over two
        // links), with a small client beside them; the newcomer asks for
        // more than is left.
        const int s = std::max(1, full / 150);
        hold(full, 2);
        for (int i = 0; i < 3; ++i) hold(full - s, 1);
        hold(s, 1);      // the small client
        hold(6 * s, 1);  // the newcomer
        Holder& largest = holders.front();
        ASSERT_TRUE(wait_for([&] { return hung_up(largest) == largest.links.size(); }, kEventWaitMs * kSlowBuild));
        for (auto& l : largest.links) EXPECT_EQ(close_reason(l->raw()), wire::close_reason::kMaxSessions);
        EXPECT_TRUE(holders.back().links.front()->synced()) << "the newcomer lost its link";
        for (size_t h = 1; h < holders.size(); ++h) EXPECT_EQ(hung_up(holders[h]), 0u) << "holder " << h;
        const std::string says = std::string("all links together would keep more than ");
        size_t lines = 0;
        const auto all = log.Lines();
        for (size_t i = lines_before; i < all.size(); ++i) {
          const std::string& l = all[i];
          lines += l.find(says) != std::string::npos && l.find(r.name) != std::string::npos &&
                   l.find("closing 2 links from 127.0.0.2, which kept the most") != std::string::npos;
        }
        EXPECT_EQ(lines, 1u) << log.text();
      } else {
        // Four hold a fifth of the node each, the fifth holder the rest, at
        // least as much: one more unit of it holds as much as any other
        // (with 16 globs a node, no five shares are equal), and it asks
        // for the rest of its address's share.
        const int node = static_cast<int>(zd::kAddressesToFillNode) * full;
        const int others = (node + 1) / 5;
        const int rest = node - 4 * others;
        for (int i = 0; i < 4; ++i) hold(others, 1);
        hold(rest, 1);
        RawClient& asker = *holders.back().links.front();
        send_units(asker, r, "h4", rest, full - rest);
        EXPECT_EQ(close_reason(asker.raw()), wire::close_reason::kInvalid);
        for (size_t h = 0; h + 1 < holders.size(); ++h) EXPECT_EQ(hung_up(holders[h]), 0u) << "holder " << h;
        size_t lines = 0;
        const auto all = log.Lines();
        for (size_t i = lines_before; i < all.size(); ++i) {
          const std::string& l = all[i];
          lines += l.find("from tcp/") != std::string::npos && l.find(r.name) != std::string::npos &&
                   l.find("all links together would keep more than") != std::string::npos &&
                   l.find("; closing the link") != std::string::npos;
        }
        EXPECT_EQ(lines, 1u) << log.text();
      }
    }
  }
}

}  // namespace
