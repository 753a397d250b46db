// A router under many declarations: puts and new declarations are matched
// through key indexes, so their cost does not grow with what does not match
// (wildcards on either side still match as before), and what links make the
// router keep is bounded per link, per source address and in all.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/capture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/router_clients.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

// 64000 subscriptions that match nothing put (all the node holds), held by
// four clients of one router, leave the time of 200 puts through it within 1.5 times the time
// through a router with none, in the same run, in processor time. Rounds
// alternate between the two so a loaded machine weighs on both alike; the
// fastest round of each counts, all on one processor (see OnOneProcessor).
// Sanitizer builds hold fewer, and their speed is not judged.
TEST(ZenohRouterLoad, PutsTakeNoLongerWithManyUnrelatedSubscriptions) {
  const OnOneProcessor one_processor;
  ASSERT_TRUE(one_processor.pinned()) << "cannot keep this thread on its processor";
  constexpr int kPerHolder = 16000 / kSlowBuild;
  constexpr int kRounds = 15;
  auto loaded = std::make_unique<Route>("load/put/target");
  auto reference = std::make_unique<Route>("load/put/target");
  ASSERT_TRUE(loaded->ready());
  ASSERT_TRUE(reference->ready());
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int c = 0; c < 4; ++c) {
    holders.push_back(
        std::make_unique<RawClient>(loaded->port(), "127.0.0." + std::to_string(2 + c), static_cast<uint8_t>(c)));
    ASSERT_TRUE(holders.back()->ok());
    const auto k = keys(kPerHolder, [&](int i) { return "load/put/noise" + std::to_string(c) + "/k" + std::to_string(i); });
    holders.back()->send_packed(subscribers(k));
  }
  for (auto& h : holders) ASSERT_TRUE(h->synced());
  Clock::duration with = Clock::duration::max(), none = Clock::duration::max();
  for (int r = 0; r < kRounds; ++r) {
    none = std::min(none, reference->round());
    with = std::min(with, loaded->round());
  }
  std::printf("200 puts: %.1f ms of processor time with %d unrelated subscriptions, %.1f ms with none\n", ms(with),
              4 * kPerHolder,
              ms(none));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(ms(with), 1.5 * ms(none)) << "200 puts took " << ms(with) << " ms of processor time with " << 4 * kPerHolder
                                      << " unrelated subscriptions, " << ms(none) << " ms with none";
#endif
  for (auto& h : holders) EXPECT_FALSE(h->raw().hung_up()) << "a holder lost its link";
}

// Another client keeps 4000 interests (aggregate ones, as clients send for
// their publishers, on literal keys and on keys with a wildcard) while a
// client declares 6000 subscribers, a third of which they meet: the router
// takes them with about as much processor time as with no interests kept (the fastest of
// three rounds each, in the same run), answers the interests they meet, and
// traffic between two other clients flows meanwhile.
TEST(ZenohRouterLoad, KeptInterestsDoNotSlowNewDeclarations) {
  const int port = free_port();
  auto router = open_session(router_text(port));
  auto sub_session = open_session(client_connect(port));
  auto pub_session = open_session(client_connect(port));
  Counter got;
  auto sub = sub_session.declare_subscriber(zenoh::KeyExpr("load/int/flow"), [&](const zenoh::Sample&) { got.add(); },
                                            zenoh::closures::none);
  auto pub = blocking_publisher(pub_session, "load/int/flow");
  ASSERT_TRUE(wait_for_route(pub, got));

  constexpr int kRounds = 3;
  constexpr int kSubscribers = 6000;
  // Declares 6000 subscribers from a new client; the processor time until
  // the router has taken them all (the interests' answers included).
  std::vector<std::unique_ptr<RawClient>> declarers;
  auto declare_round = [&](const std::string& prefix) {
    declarers.push_back(
        std::make_unique<RawClient>(port, "127.0.0." + std::to_string(10 + declarers.size()),
                                    static_cast<uint8_t>(0x40 + declarers.size())));
    RawClient& c = *declarers.back();
    EXPECT_TRUE(c.ok());
    const auto k = keys(kSubscribers, [&](int i) { return prefix + "/k" + std::to_string(i); });
    const auto msgs = subscribers(k);
    const auto start = process_cpu_now();
    c.send_packed(msgs);
    EXPECT_TRUE(c.synced());
    return process_cpu_now() - start;
  };
  Clock::duration reference = Clock::duration::max();
  for (int r = 0; r < kRounds; ++r) reference = std::min(reference, declare_round("load/ref" + std::to_string(r)));

  // Interests on keys of later rounds: k0, k3, k6... literal, k1, k4... with
  // a wildcard chunk after them (meeting nothing), k2, k5... as "k2$*".
  RawClient keeper(port, "127.0.0.3", 0x30);
  ASSERT_TRUE(keeper.ok());
  std::vector<std::string> interest_keys;
  interest_keys.reserve(4000 * kRounds);
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < 4000 / kRounds + 1; ++i) {
      const std::string base = "load/new" + std::to_string(r) + "/k" + std::to_string(i);
      interest_keys.push_back(i % 3 == 0 ? base : i % 3 == 1 ? base + "/*" : base + "$*");
    }
  }
  interest_keys.resize(4000);
  std::vector<wire::NetworkMessage> interests;
  for (size_t i = 0; i < interest_keys.size(); ++i) {
    wire::Interest in;
    in.id = static_cast<uint32_t>(i + 1);
    in.mode = wire::InterestMode::kCurrentFuture;
    in.options = wire::interest_option::kKeyExprs | wire::interest_option::kSubscribers |
                 wire::interest_option::kAggregate;
    in.key = wire::WireExpr{0, interest_keys[i], false};
    interests.emplace_back(in);
  }
  keeper.send_packed(interests);
  ASSERT_TRUE(keeper.synced());
  // Aggregate answers, each one declaration per interest met.
  std::atomic<int> answers{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      keeper.raw().until(
          [&](const wire::NetworkMessage& nm) {
            auto* d = std::get_if<wire::Declare>(&nm);
            if (d && !d->interest_id && std::holds_alternative<wire::DeclareSubscriber>(d->body)) ++answers;
            return stop.load();
          },
          100);
    }
  });

  // Traffic between the other two clients, while the declarations come in.
  const int before = got.get();
  std::thread publisher([&] {
    for (int i = 0; i < 200; ++i) {
      pub.put(zenoh::Bytes("flow"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Clock::duration with = Clock::duration::max();
  for (int r = 0; r < kRounds; ++r) with = std::min(with, declare_round("load/new" + std::to_string(r)));
  publisher.join();
  EXPECT_TRUE(got.wait_for_count(before + 200, kEventWaitMs * kSlowBuild)) << got.get() - before << " of 200 samples came";

  // Every literal interest and every "$*" one met a subscriber of its round.
  size_t met = 0;
  for (const std::string& k : interest_keys) met += k.find('*') == std::string::npos || k.find("$*") != std::string::npos;
  EXPECT_TRUE(wait_for([&] { return answers.load() == static_cast<int>(met); }, kEventWaitMs * kSlowBuild))
      << answers.load() << " aggregate answers, " << met << " expected";
  stop = true;
  reader.join();
  std::printf("6000 declarations: %.1f ms of processor time with 4000 interests kept, %.1f ms with none\n", ms(with),
              ms(reference));
  // Generous, so a loaded machine does not fail it; scanning every interest
  // for every declaration took seconds.
  EXPECT_LE(ms(with), 3 * ms(reference) + 250) << "6000 declarations took " << ms(with)
                                               << " ms of processor time with 4000 interests kept, "
                                               << ms(reference) << " ms with none";
}

// Wildcards in subscriptions, in puts and in interests route as before; an
// undeclared subscriber and the declarations of a lost link stop routing and
// are withdrawn from the interests that heard of them.
TEST(ZenohRouterIndex, WildcardsUndeclarationsAndLostLinksRouteAsBefore) {
  const int port = free_port();
  auto router = open_session(router_text(port));
  auto pub_session = open_session(client_connect(port));
  auto subscriber = std::make_unique<RawClient>(port, "127.0.0.3", 2);
  ASSERT_TRUE(subscriber->ok());
  // A put on the marker's key after each put shows, by the order of a link,
  // whether that put came to the subscriber before it.
  subscriber->send_packed(subscribers({"mark/here"}, 99));
  ASSERT_TRUE(subscriber->synced());
  auto routed = [&](const std::string& key) {
    pub_session.put(zenoh::KeyExpr(key), zenoh::Bytes("x"));
    pub_session.put(zenoh::KeyExpr("mark/here"), zenoh::Bytes("m"));
    std::string first;
    subscriber->raw().until([&](const wire::NetworkMessage& nm) {
      auto* p = std::get_if<wire::Push>(&nm);
      if (p && first.empty()) first.assign(p->key.suffix);
      return p && p->key.suffix == "mark/here";
    });
    return first == key;
  };

  struct Case {
    const char* subscription;
    const char* put;
    bool routed;
  };
  const Case cases[] = {
      {"idx/*/x", "idx/a/x", true},   {"idx/**", "idx/a/b/c", true}, {"idx/a", "idx/*", true},
      {"idx/a", "idx/b", false},      {"idx/@v", "idx/*", false},    {"idx/a$*", "idx/abc", true},
      {"idx/a$*", "idx/b$*", false},  {"idx/k/**", "idx/*/z", true}, {"idx/k/z", "idx/**", true},
      {"idx/*/x", "idx/a/y", false},  {"idx/**/z", "idx/z", true},   {"idx/**", "other/a", false},
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    ++id;
    subscriber->send_packed(subscribers({c.subscription}, id));
    ASSERT_TRUE(subscriber->synced());
    EXPECT_EQ(routed(c.put), c.routed) << c.subscription << " and a put on " << c.put;
    wire::Declare gone;
    gone.body = wire::UndeclareSubscriber{id, std::nullopt};
    subscriber->send(gone);
    ASSERT_TRUE(subscriber->synced());
    EXPECT_FALSE(routed(c.put)) << "routed to the undeclared " << c.subscription;
  }

  // Interests kept from now on: a plain one with a wildcard, and an
  // aggregate one on "idx/**".
  RawClient watcher(port, "127.0.0.2", 1);
  ASSERT_TRUE(watcher.ok());
  for (uint32_t interest : {1u, 2u}) {
    wire::Interest in;
    in.id = interest;
    in.mode = wire::InterestMode::kFuture;
    in.options = wire::interest_option::kKeyExprs | wire::interest_option::kSubscribers |
                 (interest == 2 ? wire::interest_option::kAggregate : 0);
    in.key = wire::WireExpr{0, interest == 1 ? "idx/*/x" : "idx/**", false};
    watcher.send(in);
  }
  ASSERT_TRUE(watcher.synced());
  subscriber->send_packed(subscribers({"idx/*/x", "idx/k/z"}, 50));
  ASSERT_TRUE(subscriber->synced());
  std::vector<std::string> heard;
  uint32_t plain_id = 0, aggregate_id = 0;
  ASSERT_TRUE(watcher.raw().until([&](const wire::NetworkMessage& nm) {
    auto* d = std::get_if<wire::Declare>(&nm);
    auto* s = d ? std::get_if<wire::DeclareSubscriber>(&d->body) : nullptr;
    if (!s) return false;
    heard.emplace_back(s->key.suffix);
    (s->key.suffix == "idx/**" ? aggregate_id : plain_id) = s->id;
    return heard.size() == 2;
  }));
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"idx/**", "idx/*/x"})) << "each interest hears what meets it, once";

  // Undeclared: the plain interest hears it; the aggregate one still has
  // "idx/k/z".
  wire::Declare gone;
  gone.body = wire::UndeclareSubscriber{50, std::nullopt};
  subscriber->send(gone);
  ASSERT_TRUE(subscriber->synced());
  auto next_undeclared = [&] {
    uint32_t withdrawn = 0;
    watcher.raw().until([&](const wire::NetworkMessage& nm) {
      auto* d = std::get_if<wire::Declare>(&nm);
      auto* u = d ? std::get_if<wire::UndeclareSubscriber>(&d->body) : nullptr;
      if (u) withdrawn = u->id;
      return u != nullptr;
    });
    return withdrawn;
  };
  EXPECT_EQ(next_undeclared(), plain_id);
  EXPECT_TRUE(routed("idx/k/z"));

  // The link is lost: the aggregate answer goes, as nothing meets it now.
  subscriber.reset();
  EXPECT_EQ(next_undeclared(), aggregate_id);
}

// A link past one of its own limits is refused: it is closed with CLOSE
// "invalid", the router says why (at most once a second, with a count of
// those it held back), and other links keep what they declared.
TEST(ZenohRouterLimits, LinkPastItsLimitsIsClosedAndTheRefusalLogged) {
  tavrel::test::LogCapture log;
  const int port = free_port();
  auto router = open_session(router_text(port));
  auto pub_session = open_session(client_connect(port));
  RawClient keeper(port, "127.0.0.2", 1);
  ASSERT_TRUE(keeper.ok());
  keeper.send_packed(subscribers({"limits/kept"}));
  ASSERT_TRUE(keeper.synced());

  std::vector<std::string> long_keys;
  for (int i = 0; i < 300; ++i) long_keys.push_back("limits/long/" + std::to_string(i) + "/" + std::string(60000, 'k'));
  std::vector<std::string> interest_keys;
  for (int i = 0; i < 4097; ++i) interest_keys.push_back("limits/interest/" + std::to_string(i));
  // Keys of a hundred chunks each, all different.
  const auto chunky = keys(400, [](int i) {
    std::string key = "limits/chunky/" + std::to_string(i);
    for (int c = 0; c < 100; ++c) key += "/c";
    return key;
  });
  const auto many = keys(16385, [](int i) { return "limits/many/" + std::to_string(i); });
  struct Case {
    const char* what;
    std::vector<wire::NetworkMessage> messages;
    const char* says;
  };
  const Case cases[] = {
      {"declarations", subscribers(many), "the link would keep more than 16384 declarations"},
      {"interests", interests(interest_keys), "the link would keep more than 4096 interests"},
      {"key bytes", subscribers(long_keys), "the link would keep more than 2097152 bytes of keys"},
      {"key chunks", subscribers(chunky), "the link would keep more than 32768 chunks of keys"},
  };
  uint8_t id = 0x10;
  for (const Case& c : cases) {
    RawClient greedy(port, "127.0.0.3", id++);
    ASSERT_TRUE(greedy.ok()) << c.what;
    greedy.send_packed(c.messages);
    EXPECT_EQ(close_reason(greedy.raw()), wire::close_reason::kInvalid) << c.what;
    EXPECT_TRUE(wait_for([&] { return lines_with(log, c.says) == 1; }, kEventWaitMs * kSlowBuild)) << c.what << "\n" << log.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next line is not held back
  }
  EXPECT_EQ(lines_with(log, "refused a subscriber from"), 3u) << log.text();
  EXPECT_EQ(lines_with(log, "refused an interest from"), 1u) << log.text();

  // A burst of refusals: a line a second at most, and every refusal either
  // has its line or is counted in the next one.
  const auto began = Clock::now();
  for (int i = 0; i < 6; ++i) {
    RawClient greedy(port, "127.0.0.4", static_cast<uint8_t>(0x20 + i));
    ASSERT_TRUE(greedy.ok());
    greedy.send_packed(cases[1].messages);
    EXPECT_EQ(close_reason(greedy.raw()), wire::close_reason::kInvalid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    RawClient greedy(port, "127.0.0.4", 0x30);
    ASSERT_TRUE(greedy.ok());
    greedy.send_packed(cases[1].messages);
    EXPECT_EQ(close_reason(greedy.raw()), wire::close_reason::kInvalid);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  EXPECT_LE(lines_with(log, "refused an interest from"), 1u + static_cast<size_t>(seconds + 2)) << log.text();
  size_t refusals = 0;
  for (const std::string& l : log.Lines()) {
    if (l.find("refused an interest from") == std::string::npos) continue;
    const size_t more = l.find("closing the link (");
    refusals += 1 + (more == std::string::npos ? 0 : std::stoul(l.substr(more + 18)));
  }
  EXPECT_EQ(refusals, 8u) << log.text();

  // The keeper's subscriber still gets what is put for it.
  pub_session.put(zenoh::KeyExpr("limits/kept"), zenoh::Bytes("x"));
  EXPECT_TRUE(keeper.raw().until([](const wire::NetworkMessage& nm) {
    auto* p = std::get_if<wire::Push>(&nm);
    return p && p->key.suffix == "limits/kept";
  }));
}

// Clients that together fill what the router holds in all, by the number of
// their declarations, the bytes of their keys or their chunks: a second link
// past its address's limit is refused; a client from another address then
// makes room by closing the links of the address holding the most (CLOSE
// "max sessions", logged) and keeps its own; the router program stays within
// the memory its limits bound; the other holders keep their declarations and
// other traffic flows.
TEST(ZenohRouterLimits, ClientsTogetherFillingTheNodeMakeTheLargestGoAndMemoryStaysBounded) {
  struct Fill {
    const char* what;
    int per_holder;      // declarations of each of the holders, one per address
    int key_chunks;      // of the declared keys: this many one-letter chunks at their end
    size_t key_length;   // of the declared keys, at least (one to a batch when long)
    std::string address_says;
    std::string node_says;
  };
  const Fill fills[] = {
      {"declarations", 16383, 0, 0, "links from 127.0.0.2 would keep more than 16384 declarations",
       "all links together would keep more than 65536 declarations; closing 1 link from 127.0.0."},
      {"key bytes", 34, 0, 61680, "links from 127.0.0.2 would keep more than 2097152 bytes of keys",
       "all links together would keep more than 8388608 bytes of keys; closing 1 link from 127.0.0."},
      {"key chunks", 255, 127, 0, "links from 127.0.0.2 would keep more than 32768 chunks of keys",
       "all links together would keep more than 131072 chunks of keys; closing 1 link from 127.0.0."},
  };
  for (const Fill& fill : fills) {
    SCOPED_TRACE(fill.what);
    const int port = free_port();
    RouterProgram router(port);
    ASSERT_TRUE(router.serving());

    auto sub_session = open_session(client_connect(port));
    auto pub_session = open_session(client_connect(port));
    Counter got;
    auto sub = sub_session.declare_subscriber(zenoh::KeyExpr("limits/flow"), [&](const zenoh::Sample&) { got.add(); },
                                              zenoh::closures::none);
    ASSERT_TRUE(wait_for(
        [&] {
          pub_session.put(zenoh::KeyExpr("limits/flow"), zenoh::Bytes("probe"));
          return got.get() > 0;
        },
        kEventWaitMs * kSlowBuild));
    auto key_of = [&](const std::string& who, int i) {
      std::string key = "limits/" + who + "/k" + std::to_string(i);
      for (int c = 0; c < fill.key_chunks; ++c) key += "/x";
      if (key.size() < fill.key_length) key += "/" + std::string(fill.key_length - key.size() - 1, 'p');
      return key;
    };

    // Four addresses, each at its limit (but for the subscriber above, by
    // their number), fill the node.
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int c = 0; c < 4; ++c) {
      holders.push_back(std::make_unique<RawClient>(port, "127.0.0." + std::to_string(2 + c), static_cast<uint8_t>(c)));
      ASSERT_TRUE(holders.back()->ok());
      const std::string who = "c" + std::to_string(c);
      holders.back()->send_packed(subscribers(keys(fill.per_holder, [&](int i) { return key_of(who, i); })));
      ASSERT_TRUE(holders.back()->synced());
    }
    // A second link from the first address: past that address's limit.
    {
      RawClient more(port, "127.0.0.2", 0x10);
      ASSERT_TRUE(more.ok());
      more.send_packed(subscribers(keys(fill.per_holder, [&](int i) { return key_of("more", i); })));
      EXPECT_EQ(close_reason(more.raw()), wire::close_reason::kInvalid);
      EXPECT_NE(router.process().find(fill.address_says, kEventWaitMs * kSlowBuild), "");
    }
    // Another address: one of the holders goes to make room for it.
    RawClient last(port, "127.0.0.9", 0x11);
    ASSERT_TRUE(last.ok());
    last.send_packed(subscribers(keys(fill.per_holder, [&](int i) { return key_of("last", i); })));
    ASSERT_TRUE(last.synced()) << "the newcomer lost its link";
    EXPECT_NE(router.process().find(fill.node_says, kEventWaitMs * kSlowBuild), "");
    auto closed = [&] {
      std::vector<int> out;
      for (int c = 0; c < 4; ++c) {
        if (holders[static_cast<size_t>(c)]->raw().hung_up()) out.push_back(c);
      }
      return out;
    };
    EXPECT_TRUE(wait_for([&] { return !closed().empty(); }, kEventWaitMs * kSlowBuild)) << "no holder was closed";
    ASSERT_EQ(closed().size(), 1u);
    const int evicted = closed().front();
    EXPECT_EQ(close_reason(holders[static_cast<size_t>(evicted)]->raw()), wire::close_reason::kMaxSessions);

    // Memory: within the bound limits.h states for the node's limits, with
    // room for the process itself.
    const double peak = router.peak_mib();
    std::printf("router peak resident size %.0f MiB, node filled by %s\n", peak, fill.what);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak, 160.0);
#endif

    // The other holders and the newcomer keep their links and subscribers;
    // other traffic flows.
    for (int c = 0; c <= 4; ++c) {
      if (c == evicted) continue;
      const std::string key = key_of(c == 4 ? "last" : "c" + std::to_string(c), fill.per_holder - 1);
      pub_session.put(zenoh::KeyExpr(key), zenoh::Bytes("x"));
      RawPeer& raw = c == 4 ? last.raw() : holders[static_cast<size_t>(c)]->raw();
      EXPECT_TRUE(raw.until([&](const wire::NetworkMessage& nm) {
        auto* p = std::get_if<wire::Push>(&nm);
        return p && p->key.suffix == key;
      })) << "holder " << c;
    }
    const int before = got.get();
    for (int i = 0; i < 100; ++i) pub_session.put(zenoh::KeyExpr("limits/flow"), zenoh::Bytes("x"));
    EXPECT_TRUE(got.wait_for_count(before + 100, kEventWaitMs * kSlowBuild));
    EXPECT_EQ(router.process().terminate(), 0);
  }
}

}  // namespace
