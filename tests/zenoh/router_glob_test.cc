// A router holding many subscriptions a put cannot meet, of any shape
// (literal, "*", "**", "$*" at the start, middle or end of a chunk, several
// "$*", mixtures): routing the put costs about what it costs with none, the
// put still reaches the subscriptions of that shape it does meet, and globs
// with text between two "$*", which no lookup finds, are bounded in number.
#include <gtest/gtest.h>
#include <zenoh.hxx>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/capture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/router_clients.h"
#include "zenoh/session/limits.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;
using zenoh::detail::kAddressMiddleGlobs;
using zenoh::detail::kLinkMiddleGlobs;
using zenoh::detail::kNodeMiddleGlobs;

// Six chunks, as many as the glob limits are reckoned for.
constexpr const char* kPutKey = "glob/put/target/a/b/c";

// Whether a put on kPutKey through `route` reaches `holder`.
bool reaches(Route& route, RawClient& holder) {
  route.publisher().put(zenoh::Bytes("to a glob"));
  return holder.raw().until(
      [](const wire::NetworkMessage& nm) {
        auto* p = std::get_if<wire::Push>(&nm);
        return p && p->key.suffix == kPutKey;
      },
      kEventWaitMs * kSlowBuild);
}

// For each shape, subscriptions that kPutKey cannot meet, most of them
// beginning or ending as one of its chunks does (which bucketing globs by
// their start alone did not tell apart), held by one router, and a router
// with none: 200 puts through each in turn, the fastest of several rounds
// of each in processor time, in the same run, at most twice, all on one
// processor (see OnOneProcessor). Then one
// subscription of the shape that does meet the put is declared beside
// them, and the put reaches it. Globs with text between two "$*" come as
// many as the node takes, each beginning and ending as every chunk of the
// put does, after a "**": the worst their limits leave a put of six
// chunks. Sanitizer builds hold fewer, and their speed is not judged.
TEST(ZenohRouterGlobs, PutsCostNoMoreWithUnrelatedSubscriptionsOfAnyShape) {
  const OnOneProcessor one_processor;
  ASSERT_TRUE(one_processor.pinned()) << "cannot keep this thread on its processor";
  constexpr int kHeld = 50000 / kSlowBuild;
  // From four addresses: one holds at most a quarter of what the node does.
  constexpr int kHeldPerLink = kHeld / 4;
  constexpr int kRounds = 10;
  auto n = [](int i) { return std::to_string(i); };
  struct Shape {
    const char* what;
    int count;     // subscriptions held
    int per_link;  // of them on one link, each from its own address
    std::function<std::string(int)> unrelated;
    const char* meets;  // a subscription of the shape that meets the put
  };
  const int middles = static_cast<int>(kNodeMiddleGlobs) - 1;
  const int per_address = static_cast<int>(std::min(kLinkMiddleGlobs, kAddressMiddleGlobs));
  const Shape shapes[] = {
      {"literal", kHeld, kHeldPerLink, [&](int i) { return "glob/put/target" + n(i); }, "glob/put/target/a/b/c"},
      {"'*'", kHeld, kHeldPerLink, [&](int i) { return "glob/*/target" + n(i); }, "glob/*/target/a/b/c"},
      {"'**'", kHeld, kHeldPerLink, [&](int i) { return "**/target" + n(i) + "/**"; }, "**/target/**"},
      {"'$*' at the start", kHeld, kHeldPerLink, [&](int i) { return "glob/put/$*" + n(i) + "get"; }, "glob/put/$*get/**"},
      {"'$*' at the end", kHeld, kHeldPerLink, [&](int i) { return "glob/put/tar" + n(i) + "$*"; }, "glob/put/tar$*/**"},
      {"'$*' in the middle", kHeld, kHeldPerLink, [&](int i) { return "glob/put/tar$*" + n(i) + "get"; }, "glob/put/tar$*et/**"},
      {"'$*' alone in a first chunk", kHeld, kHeldPerLink, [&](int i) { return "$*z" + n(i); }, "$*b/put/target/**"},
      {"mixture", kHeld, kHeldPerLink,
       [&](int i) {
         switch (i % 4) {
           case 0: return "glob/*/$*" + n(i) + "get";
           case 1: return "**/tar$*" + n(i) + "/**";
           case 2: return "g$*b/p$*" + n(i) + "t/*";
           default: return "$*ob/**/" + n(i) + "$*t";
         }
       },
       "g$*b/**/$*a$*/**"},
      {"text between two '$*'", middles, per_address, [&](int i) { return "**/$*z" + n(i) + "$*"; }, "**/$*arg$*/**"},
  };

  // One comparison: fresh routers, the loaded one filled with the shape,
  // rounds alternating between them. Then the meeting subscription.
  auto compare = [&](const Shape& shape, Clock::duration& with, Clock::duration& none) {
    Route reference(kPutKey);
    Route loaded(kPutKey);
    ASSERT_TRUE(reference.ready());
    ASSERT_TRUE(loaded.ready());
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int first = 0; first < shape.count; first += shape.per_link) {
      const int c = static_cast<int>(holders.size());
      holders.push_back(
          std::make_unique<RawClient>(loaded.port(), "127.0.0." + std::to_string(2 + c), static_cast<uint8_t>(c)));
      ASSERT_TRUE(holders.back()->ok());
      const int count = std::min(shape.per_link, shape.count - first);
      holders.back()->send_packed(subscribers(keys(count, [&](int i) { return shape.unrelated(first + i); })));
      ASSERT_TRUE(holders.back()->synced());
    }
    with = none = Clock::duration::max();
    for (int r = 0; r < kRounds; ++r) {
      none = std::min(none, reference.round());
      with = std::min(with, loaded.round());
    }
    RawClient& last = *holders.back();
    last.send_packed(subscribers({shape.meets}, 0x100000));
    ASSERT_TRUE(last.synced());
    EXPECT_TRUE(reaches(loaded, last)) << "the put did not reach " << shape.meets;
    for (auto& h : holders) EXPECT_FALSE(h->raw().hung_up()) << "a holder lost its link";
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    // Even on one processor, another program beside the test can take it
    // between the hops of a few rounds: up to five comparisons with new
    // routers, the cheapest of each router counting. What used to grow
    // with the shape cost a hundred times more, every time.
    Clock::duration with = Clock::duration::max(), none = Clock::duration::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
      Clock::duration w{}, n{};
      compare(shape, w, n);
      if (HasFatalFailure()) return;
      std::printf("200 puts: %.1f ms of processor time with %d unrelated subscriptions (%s), %.1f ms with none\n",
                  ms(w), shape.count, shape.what, ms(n));
      with = std::min(with, w);
      none = std::min(none, n);
      if (ms(with) <= 2 * ms(none)) break;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(ms(with), 2 * ms(none)) << "200 puts took " << ms(with) << " ms of processor time with " << shape.count
                                      << " unrelated subscriptions (" << shape.what << "), " << ms(none)
                                      << " ms with none";
#endif
  }
}

// Past the limit of a link or of its address on globs with text between two
// "$*", a subscriber (or queryable) is refused: its link is closed and the
// router says why. Past the node's, a newcomer holding few is taken and the
// address holding the most is closed to make room. A glob shared by many
// keys counts once, and the links within the limits keep theirs. A peer
// told of them all by the router is no router and holds them.
TEST(ZenohRouterGlobs, GlobsWithTextBetweenTwoStarsPastALimitAreRefusedOrMakeRoom) {
  tavrel::test::LogCapture log;
  const int port = free_port();
  auto router = open_session(router_text(port));
  auto pub_session = open_session(client_connect(port));
  auto middles = [](const std::string& who, size_t count) {
    return keys(static_cast<int>(count), [&](int i) { return "mid/" + who + "$*" + std::to_string(i) + "$*"; });
  };

  // Many keys through one such glob count it once: the link stays.
  RawClient sharer(port, "127.0.0.2", 1);
  ASSERT_TRUE(sharer.ok());
  sharer.send_packed(subscribers(keys(200, [](int i) { return "mid/$*share$*/k" + std::to_string(i); })));
  ASSERT_TRUE(sharer.synced());

  struct Case {
    const char* what;
    const char* source;
    std::vector<std::string> keys;
    std::string says;
  };
  uint8_t id = 0x40;
  auto refused = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    RawClient greedy(port, c.source, id++);
    ASSERT_TRUE(greedy.ok());
    greedy.send_packed(subscribers(c.keys));
    EXPECT_EQ(close_reason(greedy.raw()), wire::close_reason::kInvalid);
    EXPECT_TRUE(wait_for([&] { return lines_with(log, c.says) == 1; }, kEventWaitMs * kSlowBuild)) << log.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next line is not held back
  };
  refused({"one link", "127.0.2.1", middles("link", kLinkMiddleGlobs + 1),
           "the link would keep more than " + std::to_string(kLinkMiddleGlobs) + " chunks with text between two '$*'"});

  // Filled to the node's limit from as many addresses as it takes, less
  // the sharer's one.
  std::vector<std::unique_ptr<RawClient>> holders;
  size_t held = 1;
  while (held < kNodeMiddleGlobs) {
    const size_t count = std::min(kAddressMiddleGlobs, kNodeMiddleGlobs - held);
    const int c = static_cast<int>(holders.size());
    holders.push_back(std::make_unique<RawClient>(port, "127.0.1." + std::to_string(1 + c), static_cast<uint8_t>(0x10 + c)));
    ASSERT_TRUE(holders.back()->ok());
    holders.back()->send_packed(subscribers(middles("h" + std::to_string(c), count)));
    ASSERT_TRUE(holders.back()->synced());
    held += count;
  }
  refused({"one address", "127.0.1.1", middles("address", 1),
           "links from 127.0.1.1 would keep more than " + std::to_string(kAddressMiddleGlobs) + " chunks"});

  // The node is full: a newcomer's one glob closes the address holding the
  // most (the first of those holding 16).
  RawClient newcomer(port, "127.0.2.2", id++);
  ASSERT_TRUE(newcomer.ok());
  newcomer.send_packed(subscribers(middles("node", 1)));
  ASSERT_TRUE(newcomer.synced());
  EXPECT_EQ(close_reason(holders.front()->raw()), wire::close_reason::kMaxSessions);
  EXPECT_TRUE(wait_for(
      [&] {
        return lines_with(log, "all links together would keep more than " + std::to_string(kNodeMiddleGlobs) +
                                   " chunks with text between two '$*'; closing 1 link from 127.0.1.1, which kept the "
                                   "most (" + std::to_string(kAddressMiddleGlobs) + ")") == 1;
      },
      kEventWaitMs * kSlowBuild))
      << log.text();
  for (size_t h = 1; h < holders.size(); ++h) EXPECT_FALSE(holders[h]->raw().hung_up()) << "holder " << h;
  EXPECT_FALSE(newcomer.raw().hung_up());

  // A literal subscription is no glob: the node still takes it.
  RawClient plain(port, "127.0.2.3", 0x50);
  ASSERT_TRUE(plain.ok());
  plain.send_packed(subscribers({"mid/h0$*tail"}));
  ASSERT_TRUE(plain.synced());
  EXPECT_FALSE(plain.raw().hung_up());

  // Those within the limits keep their subscriptions.
  auto delivered = [&](RawClient& to, const std::string& key) {
    pub_session.put(zenoh::KeyExpr(key), zenoh::Bytes("x"));
    return to.raw().until(
        [&](const wire::NetworkMessage& nm) {
          auto* p = std::get_if<wire::Push>(&nm);
          return p && p->key.suffix == key;
        },
        kEventWaitMs * kSlowBuild);
  };
  EXPECT_TRUE(delivered(sharer, "mid/a-share-z/k199"));
  EXPECT_TRUE(delivered(*holders.back(), "mid/h" + std::to_string(holders.size() - 1) + "-0-"));
  EXPECT_TRUE(delivered(newcomer, "mid/node-0-"));
  EXPECT_TRUE(delivered(plain, "mid/h0-tail"));

  // A peer hears on its one link to the router of all the node holds, more
  // than a link to the router may declare: it keeps the link, and its put
  // goes where the router told it a glob meets it.
  const std::string says = "chunks with text between two '$*'";
  const size_t lines = lines_with(log, says);
  auto peer = open_session("{ mode: 'peer', connect: { endpoints: ['" + endpoint(port) +
                           "'] }, scouting: { multicast: { enabled: false } }, " + transport_text(10000) + " }");
  // Meets the last holder's "mid/h<n>$*1$*".
  const std::string key = "mid/h" + std::to_string(holders.size() - 1) + "-1-";
  EXPECT_TRUE(wait_for(
      [&] {
        peer.put(zenoh::KeyExpr(key), zenoh::Bytes("p"));
        return holders.back()->raw().until(
            [&](const wire::NetworkMessage& nm) {
              auto* p = std::get_if<wire::Push>(&nm);
              return p && p->key.suffix == key;
            },
            100);
      },
      kEventWaitMs * kSlowBuild));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(lines_with(log, says), lines) << log.text();
}

}  // namespace
