// What a listener remembers of each source group's handshakes: its token
// bucket, and the tiers that decide whose unfinished handshake gives way
// when the slots are full.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "zenoh/link/handshake_rate.h"
#include "zenoh/link/waiting_handshakes.h"

namespace {

using zenoh::detail::HandshakeRate;
using zenoh::detail::WaitingHandshakes;
using Tier = HandshakeRate::Tier;
using Ns = HandshakeRate::Nanoseconds;

constexpr Ns kMs = 1000000;
constexpr Ns kS = 1000 * kMs;

// A source's handshakes over time, against its token bucket: cases of
// (first handshake at t = 0) `count` handshakes `every_ms` apart.
TEST(HandshakeRate, ASourceStartsItsBurstThenItsRateAndAClientReconnectingNeverWaits) {
  struct Case {
    const char* what;
    int count;
    double every_ms;
    int allowed;
  };
  const Case cases[] = {
      {"a client reconnecting four times a second for a minute", 240, 250, 240},
      {"a burst of 20 at once", 20, 0, 20},
      {"30 at once: the burst", 30, 0, 20},
      {"50 a second for 10 s: the burst and 5 a second", 500, 20, 20 + 49},
      {"one every 200 ms for a minute", 300, 200, 300},
  };
  for (const Case& c : cases) {
    HandshakeRate rate;
    int allowed = 0;
    for (int i = 0; i < c.count; ++i) {
      const Ns t = 1 + static_cast<Ns>(i * c.every_ms * kMs);
      allowed += rate.take("198.51.100.7", t);
    }
    EXPECT_EQ(allowed, c.allowed) << c.what;
  }
}

// Who gives way among handshakes that got equally far: cases of groups with

// A group's history, all at t0: handshakes asked for, linked, left
// unfinished by its own doing, and given up by the listener to make room.
struct History {
  const char* group;
  int asked, linked, unfinished, evicted;
};

void record(HandshakeRate& rate, const History& h, Ns at) {
  for (int i = 0; i < h.asked; ++i) rate.asked(h.group, at);
  for (int i = 0; i < h.linked; ++i) rate.linked(h.group, at);
  for (int i = 0; i < h.unfinished; ++i) rate.gave_up(h.group, at);
  for (int i = 0; i < h.evicted; ++i) rate.evicted(h.group, at);
}

// Who gives way among handshakes that got equally far: the groups whose
// handshakes may go, a second after their histories.
TEST(HandshakeRate, WhoGivesWayDependsOnHowFarAGroupStandsOutFromTheFlood) {
  struct Case {
    const char* what;
    std::vector<History> groups;
    std::vector<std::string> give_way;
  };
  const Case cases[] = {
      {"a client never seen, beside a thin flood whose handshakes were evicted",
       {{"newcomer", 1, 0, 0, 0}, {"flood-a", 1, 0, 0, 1}, {"flood-b", 2, 0, 0, 1}},
       {"flood-a", "flood-b"}},
      {"a client that links often, beside a thin flood",
       {{"client", 15, 15, 0, 0}, {"flood-a", 1, 0, 0, 1}, {"flood-b", 2, 0, 1, 1}},
       {"flood-a", "flood-b"}},
      {"one failed try does not single a client out from a thin flood",
       {{"client", 2, 0, 1, 0}, {"flood-a", 1, 0, 0, 1}, {"flood-b", 1, 0, 0, 1}},
       {"client", "flood-a", "flood-b"}},
      {"nor do five, nor the evictions that follow each of its tries",
       {{"client", 13, 0, 5, 8}, {"flood-a", 1, 0, 0, 1}},
       {"client", "flood-a"}},
      {"nor as many evictions as a client's retries make",
       {{"client", 16, 0, 0, 16}, {"flood-a", 1, 0, 0, 1}},
       {"client", "flood-a"}},
      {"a dense flood, its addresses evicted many times over, goes before a client with mishaps",
       {{"client", 6, 0, 5, 1}, {"dense-a", 50, 0, 0, 50}, {"dense-b", 40, 0, 0, 40}},
       {"dense-a", "dense-b"}},
      {"a source refused for its rate stands out",
       {{"client", 3, 0, 1, 0}, {"busy", 60, 0, 30, 0}},
       {"busy"}},
      {"of groups that stand out, the furthest",
       {{"busy-a", 60, 0, 40, 0}, {"busy-b", 30, 0, 10, 0}},
       {"busy-a"}},
      {"nothing ended yet: any of them, however often each asked (how long each waited decides)",
       {{"client", 20, 0, 0, 0}, {"flood-a", 3, 0, 0, 0}, {"flood-b", 1, 0, 0, 0}},
       {"client", "flood-a", "flood-b"}},
      {"links buy a flood one handshake's credit, no more",
       {{"client", 3, 3, 0, 0}, {"linking-flood", 30, 10, 3, 0}},
       {"linking-flood"}},
      {"a client given up once that linked since, beside a flood",
       {{"client", 2, 1, 1, 0}, {"flood-a", 4, 0, 4, 0}},
       {"flood-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakeRate rate;
    const Ns t0 = 1, t1 = t0 + kS;
    std::vector<std::string> names;
    for (const History& h : c.groups) {
      record(rate, h, t0);
      names.push_back(h.group);
    }
    std::vector<const std::string*> groups;
    for (const std::string& n : names) groups.push_back(&n);
    std::vector<size_t> chosen;
    rate.most_suspect(groups, t1, chosen);
    std::vector<std::string> got;
    for (size_t i : chosen) got.push_back(names[i]);
    EXPECT_EQ(got, c.give_way);
  }
}

// A client that keeps trying while a thin flood runs: each try evicted, its
// group never rises above the flood's, however long the flood lasts.
TEST(HandshakeRate, AClientEvictedAtEveryTryNeverRisesAboveAThinFlood) {
  HandshakeRate rate;
  Ns t = 1;
  const std::string client = "198.51.100.7";
  for (int i = 0; i < 5; ++i) rate.gave_up(client, t);  // its mishaps, just before
  // A session's connector: tries 300 ms apart, then backing off to 8 s.
  int tries = 0;
  Ns next_try = t;
  Ns wait = 300 * kMs;
  for (int step = 0; step < 60000; ++step) {
    t += kMs;
    if (t >= next_try) {
      rate.asked(client, t);
      rate.evicted(client, t);
      ++tries;
      next_try = t + wait;
      if (tries >= 8) wait = std::min<Ns>(wait * 2, 8 * kS);
    }
    ASSERT_EQ(rate.tier(client, t), Tier::kMarked) << "after " << tries << " tries, at " << t / kMs << " ms";
  }
}

TEST(HandshakeRate, TiersByWhatAGroupsHandshakesBecame) {
  HandshakeRate rate;
  const Ns t0 = 1;
  EXPECT_EQ(rate.tier("never-seen", t0), Tier::kQuiet);
  rate.asked("asked", t0);
  EXPECT_EQ(rate.tier("asked", t0 + kS), Tier::kQuiet);
  rate.linked("linked", t0);
  EXPECT_EQ(rate.tier("linked", t0 + kS), Tier::kLinked);
  // One unfinished handshake marks its group for two minutes.
  rate.gave_up("failed-once", t0);
  EXPECT_EQ(rate.tier("failed-once", t0 + 100 * kS), Tier::kMarked);
  EXPECT_EQ(rate.tier("failed-once", t0 + 125 * kS), Tier::kQuiet);
  // Standing out takes more of its own doing than a client's mishaps.
  for (int i = 0; i < 7; ++i) rate.gave_up("seven", t0);
  EXPECT_EQ(rate.tier("seven", t0), Tier::kMarked);
  rate.gave_up("seven", t0);
  EXPECT_EQ(rate.tier("seven", t0), Tier::kFlooding);
  EXPECT_EQ(rate.tier("seven", t0 + 2 * kS), Tier::kMarked) << "it fades";
  // Evictions only past what a client's retries make.
  for (int i = 0; i < 23; ++i) rate.evicted("evicted", t0);
  EXPECT_EQ(rate.tier("evicted", t0), Tier::kMarked);
  for (int i = 0; i < 2; ++i) rate.evicted("evicted", t0);
  EXPECT_EQ(rate.tier("evicted", t0), Tier::kFlooding);
}

// A flood from more groups than the table holds, or so thin that its marks
// fade between its visits, comes back as strangers with no record: when
// they fill the slots, a client with a mishap on record is not singled out
// from them, and a stranger is not taken for a quiet client (no place kept
// for those goes to the flood). Clients the table remembers keep their tier.
TEST(HandshakeRate, StrangersThatFillTheSlotsAreTakenForTheFlood) {
  HandshakeRate rate;
  Ns t = 1;
  const std::string client = "198.51.100.7", vouched = "198.51.100.8";
  rate.gave_up(client, t);
  rate.linked(vouched, t);
  // Six thousand addresses at 150 a second, each connection evicted.
  std::vector<std::string> flood;
  for (int i = 0; i < 6000; ++i) {
    t += 1000 * kMs / 150;
    char group[32];
    std::snprintf(group, sizeof group, "127.%d.%d.%d", 1 + i / 65536, i / 256 % 256, i % 256);
    rate.asked(group, t);
    rate.take(group, t);
    if (i < 5968) rate.evicted(group, t);  // the last 32 hold the slots now
    if (i % 150 == 0) {  // the two clients come back now and then
      rate.asked(client, t);
      rate.evicted(client, t);
      rate.asked(vouched, t);
      rate.linked(vouched, t);
    }
    if (i >= 5968) flood.push_back(group);
    ASSERT_LE(rate.size(), HandshakeRate::kGroups);
  }
  // Those in the slots now come from groups with no record.
  for (const std::string& g : flood) ASSERT_EQ(rate.tier(g, t), Tier::kQuiet) << g;
  EXPECT_EQ(rate.tier(client, t), Tier::kMarked);
  EXPECT_EQ(rate.tier(vouched, t), Tier::kLinked);

  // A flood with a record, for the slots beside the strangers.
  const std::string marked_flood[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  for (const std::string& g : marked_flood) rate.evicted(g, t);

  struct Case {
    const char* what;
    size_t strangers;  // of the flood's, in the slots
    size_t marked;     // of the flood with a record
    bool with_vouched;
    size_t give_way;   // how many may go, the client among them
  };
  const Case cases[] = {
      {"strangers fill the slots beside the marked client", 31, 0, false, 32},
      {"and beside a vouched client, who stays", 30, 0, true, 31},
      {"a few strangers beside the marked client and a flood with a record: they stay", 2, 3, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const std::string*> groups;
    for (size_t i = 0; i < c.strangers; ++i) groups.push_back(&flood[i]);
    for (size_t i = 0; i < c.marked; ++i) groups.push_back(&marked_flood[i]);
    groups.push_back(&client);
    if (c.with_vouched) groups.push_back(&vouched);
    std::vector<size_t> chosen;
    rate.most_suspect(groups, t, chosen);
    EXPECT_EQ(chosen.size(), c.give_way);
    bool client_chosen = false, vouched_chosen = false;
    for (size_t i : chosen) {
      client_chosen = client_chosen || groups[i] == &client;
      vouched_chosen = vouched_chosen || groups[i] == &vouched;
    }
    EXPECT_TRUE(client_chosen);
    EXPECT_FALSE(vouched_chosen);
  }

  // A stranger beside strangers is no quiet client; beside a flood with a
  // record it is; a vouched client always is, a marked one never.
  std::vector<const std::string*> strangers;
  for (const std::string& g : flood) strangers.push_back(&g);
  std::vector<const std::string*> marked;
  for (const std::string& g : marked_flood) marked.push_back(&g);
  EXPECT_FALSE(rate.quiet("127.9.9.9", strangers, t));
  EXPECT_TRUE(rate.quiet("127.9.9.9", marked, t));
  EXPECT_TRUE(rate.quiet("127.9.9.9", {}, t));
  EXPECT_TRUE(rate.quiet(vouched, strangers, t));
  EXPECT_FALSE(rate.quiet(client, marked, t));
}

// Who gives way among handshakes in progress, by how long each went
// without a step further and its group's tier: the flood's stalled
// connections go before a client on its way, whatever step they stalled at
// (the step is not even known here: only the time since the last one).
TEST(HandshakeRate, TheOneStalledLongestGivesWayNotAClientOnItsWay) {
  struct Contender {
    const char* group;
    int idle_ms;
  };
  struct Case {
    const char* what;
    std::vector<History> histories;  // a second before the choice
    std::vector<Contender> contenders;
    const char* gives_way;  // its group, or nullptr for none
    int idle_ms;            // and how long it was idle
  };
  const Case cases[] = {
      {"none in progress", {}, {}, nullptr, 0},
      {"one alone, whatever its group", {{"flood", 40, 0, 0, 40}}, {{"flood", 1}}, "flood", 1},
      {"a thin flood stalled after its first word or its InitSyn, beside a client with a mishap waiting on its "
       "round trip",
       {{"client", 2, 0, 1, 0}, {"flood-a", 1, 0, 0, 1}, {"flood-b", 1, 0, 0, 1}, {"flood-c", 1, 0, 0, 1}},
       {{"client", 90}, {"flood-a", 150}, {"flood-b", 210}, {"flood-c", 20}},
       "flood-b",
       210},
      {"a client that just connected, beside connections that spoke once and stalled",
       {{"client", 1, 0, 5, 0}, {"flood-a", 1, 0, 0, 1}, {"flood-b", 1, 0, 0, 1}},
       {{"client", 0}, {"flood-a", 120}, {"flood-b", 60}},
       "flood-a",
       120},
      {"a dense flood turning the slots over faster than a quiet client's round trip",
       {{"dense-a", 60, 0, 2, 40}, {"dense-b", 60, 0, 2, 40}},
       {{"client", 90}, {"dense-a", 10}, {"dense-b", 30}, {"dense-a", 5}},
       "dense-b",
       30},
      {"of several standing out, the furthest out goes, not one barely standing out",
       {{"dense-a", 60, 0, 2, 40}, {"stray", 10, 0, 9, 0}},
       {{"stray", 300}, {"dense-a", 10}},
       "dense-a",
       10},
      {"a marked client on its way, beside a stranger that stalled",
       {{"client", 1, 0, 1, 0}, {"flood-a", 1, 0, 0, 1}, {"flood-b", 1, 0, 0, 1}, {"flood-c", 1, 0, 0, 1}},
       {{"client", 60}, {"stranger-a", 700}, {"flood-a", 100}, {"flood-b", 90}, {"flood-c", 80}},
       "stranger-a",
       700},
      {"none stalled: the most suspect group goes, not the one waiting longest",
       {{"linked-client", 5, 5, 0, 0}, {"flood-a", 1, 0, 0, 1}},
       {{"linked-client", 150}, {"flood-a", 40}},
       "flood-a",
       40},
      {"a silent flood from busy addresses turning the slots over faster than a quiet client's round trip",
       {{"busy-a", 25, 0, 0, 20}, {"busy-b", 25, 0, 0, 20}},
       {{"client", 70}, {"busy-a", 20}, {"busy-b", 15}, {"busy-a", 3}},
       "busy-a",
       20},
      {"of those that stalled, the most suspect group goes, then the one idle longest",
       {{"linked-client", 5, 5, 0, 0}, {"flood-a", 1, 0, 0, 1}, {"flood-b", 1, 0, 0, 1}},
       {{"linked-client", 2000}, {"flood-a", 600}, {"flood-b", 900}, {"flood-a", 100}},
       "flood-b",
       900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakeRate rate;
    for (const History& h : c.histories) record(rate, h, 1);
    const Ns now = 1 + kS;
    std::vector<std::string> groups;
    for (const Contender& k : c.contenders) groups.push_back(k.group);
    std::vector<HandshakeRate::Contender> contenders;
    for (size_t i = 0; i < groups.size(); ++i) {
      contenders.push_back({&groups[i], static_cast<Ns>(c.contenders[i].idle_ms) * kMs});
    }
    const size_t chosen = rate.give_way(contenders, now);
    if (!c.gives_way) {
      EXPECT_EQ(chosen, HandshakeRate::kNone);
      continue;
    }
    ASSERT_LT(chosen, groups.size());
    EXPECT_EQ(groups[chosen], c.gives_way);
    EXPECT_EQ(c.contenders[chosen].idle_ms, c.idle_ms);
  }
}

// However the contenders and their groups' records fall, the choice is one
// of them, and one that stalled when any did.
TEST(HandshakeRate, AChoiceIsAlwaysOneOfTheContenders) {
  std::minstd_rand random(11);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (int round = 0; round < 2000; ++round) {
    HandshakeRate rate;
    for (const std::string& g : names) {
      record(rate, {g.c_str(), static_cast<int>(random() % 40), static_cast<int>(random() % 3),
                    static_cast<int>(random() % 12), static_cast<int>(random() % 40)},
             1);
    }
    const Ns now = 1 + static_cast<Ns>(random() % 20) * kS;
    std::vector<HandshakeRate::Contender> contenders(1 + random() % 32);
    bool stalled = false;
    for (auto& k : contenders) {
      k.group = &names[random() % names.size()];
      k.idle = (random() % 4 == 0 ? 0 : static_cast<Ns>(random() % 1000)) * kMs;
      stalled = stalled || k.idle >= HandshakeRate::kStalled;
    }
    const size_t chosen = rate.give_way(contenders, now);
    ASSERT_LT(chosen, contenders.size()) << "round " << round;
    if (stalled) {
      EXPECT_GE(contenders[chosen].idle, HandshakeRate::kStalled) << "round " << round;
    }
  }
}

// A caller that keeps groups' tiers asks again only when told: the tier
// must not change before the time given with it, whatever the history
// (past a link's credit, past the client's attempts, at the thresholds),
// and a group given no time keeps its tier for good. The time is no mere
// "at once" either: the counts decay over seconds.
TEST(HandshakeRate, ATierHoldsUntilTheTimeGivenWithIt) {
  std::minstd_rand random(5);
  int finite = 0, a_second_on = 0;
  for (int round = 0; round < 3000; ++round) {
    HandshakeRate rate;
    const History h = {"g", 0, static_cast<int>(random() % 4), static_cast<int>(random() % 14),
                       static_cast<int>(random() % 60)};
    record(rate, h, 1);
    if (random() % 3 == 0) rate.gave_up("g", 1 + static_cast<Ns>(random() % 30) * kS);
    const Ns now = 1 + static_cast<Ns>(random() % 40) * kS + static_cast<Ns>(random() % 1000) * kMs;
    Ns until = 0;
    const Tier tier = rate.tier("g", now, &until);
    ASSERT_EQ(tier, rate.tier("g", now)) << "round " << round;
    ASSERT_GE(until, now) << "round " << round;
    // Up to the time given, in 200 steps, and up to 10 minutes on without one.
    const Ns span = until == HandshakeRate::kNever ? 600 * kS : until - now;
    for (int i = 0; i <= 200; ++i) {
      const Ns t = now + span / 200 * static_cast<Ns>(i);
      ASSERT_EQ(rate.tier("g", t), tier) << "round " << round << ", " << (t - now) / kMs << " ms on";
    }
    if (until != HandshakeRate::kNever) {
      ++finite;
      a_second_on += until - now >= kS;
    }
  }
  EXPECT_GT(finite, 1000);
  EXPECT_GT(a_second_on, finite * 9 / 10);
}

// A group forgotten to make room for another is reported, with the table
// already without it.
TEST(HandshakeRate, AForgottenGroupIsReported) {
  HandshakeRate rate;
  std::vector<std::string> forgotten;
  rate.on_forget([&](const std::string& g) {
    forgotten.push_back(g);
    EXPECT_EQ(rate.tier(g, 1), Tier::kQuiet);
  });
  rate.evicted("first", 1);
  for (size_t i = 0; i < HandshakeRate::kGroups; ++i) rate.take("group-" + std::to_string(i), 2 + i);
  EXPECT_EQ(forgotten, std::vector<std::string>{"first"});
}

TEST(HandshakeRate, MemoryStaysBoundedAndABusySourceIsNotForgottenByAFloodOfNewOnes) {
  HandshakeRate rate;
  Ns t = 1;
  const std::string busy = "2001:db8:ffff:1::/64";
  int busy_allowed = 0;
  for (int i = 0; i < 100000; ++i) {
    t += kMs;
    char group[64];
    std::snprintf(group, sizeof group, "2001:db8:%x:%x::/64", i >> 16, i & 0xffff);
    rate.take(group, t);
    rate.asked(group, t);
    // The busy source asks 100 times a second throughout.
    if (i % 10 == 0) {
      rate.asked(busy, t);
      busy_allowed += rate.take(busy, t);
    }
    ASSERT_LE(rate.size(), HandshakeRate::kGroups);
  }
  // 100 s: its burst and 5 a second, as if alone.
  EXPECT_LE(busy_allowed, 20 + 5 * 100 + 1);
  EXPECT_GT(rate.recent(busy, t), 100 * HandshakeRate::kMemorySeconds * 0.9);
  // One-shot sources long gone are forgotten; the latest are remembered.
  EXPECT_EQ(rate.recent("2001:db8:0:0::/64", t), 0);
  EXPECT_GT(rate.recent("2001:db8:1:869f::/64", t), 0.9);
}

// A listener's index of its handshakes in progress chooses who gives way
// without a pass over them all: it must choose as HandshakeRate::give_way()
// does over every one, through handshakes coming, moving on and going,
// their groups' records changing by events and by decay (at times several
// seconds apart, and past marks' whole trace), groups forgotten to make
// room for new ones, and peers becoming vouched for.
TEST(WaitingHandshakes, TheIndexChoosesAsGiveWayOverEveryHandshake) {
  using Ns = HandshakeRate::Nanoseconds;
  constexpr Ns kMs = 1000000;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::minstd_rand random(seed);
    HandshakeRate rate;
    WaitingHandshakes waiting(rate);
    std::vector<std::string> groups;
    for (int i = 0; i < 24; ++i) groups.push_back("10.0.0." + std::to_string(i));
    std::vector<int> ids(400);  // their addresses are the handshakes' ids
    std::vector<bool> present(ids.size(), false);
    Ns t = 1;
    int compared = 0, forgotten_rounds = 0, chosen_vouched = 0;
    std::array<int, 4> chosen_tiers{};
    std::vector<WaitingHandshakes::Id> snapshot_ids;
    std::vector<HandshakeRate::Contender> snapshot;
    size_t span = ids.size();
    for (int op = 0; op < 20000; ++op) {
      if (op % 500 == 0) {
        // Now many handshakes, now a few: so that at times all are vouched
        // for, or all are from groups that only ever linked.
        const size_t spans[] = {3, 12, 60, ids.size()};
        span = spans[random() % 4];
        for (size_t i = span; i < ids.size(); ++i) {
          if (present[i]) waiting.remove(&ids[i]);
          present[i] = false;
        }
      }
      // Mostly a few milliseconds, now and then seconds or minutes.
      const unsigned r = random() % 1000;
      t += r < 980 ? 1 + random() % (20 * kMs) : r < 998 ? random() % (5000 * kMs) : random() % (150000 * kMs);
      const size_t k = random() % span;
      const std::string& g = groups[k % groups.size()];
      // The first groups are clients: they only ever link.
      const bool client = k % groups.size() < 4;
      switch (random() % 8) {
        case 0:
        case 1:
          if (!present[k]) waiting.add(&ids[k], g, t, random() % 4 == 0, t);
          present[k] = true;
          break;
        case 2:
          if (present[k]) waiting.update(&ids[k], t, random() % 6 == 0);
          break;
        case 3:
          if (present[k]) waiting.remove(&ids[k]);
          present[k] = false;
          break;
        case 4: {
          const unsigned e = random() % 10;
          for (unsigned n = 1 + random() % 6; n > 0; --n) {
            if (client) rate.linked(g, t);
            else if (e < 4) rate.gave_up(g, t);
            else if (e < 8) rate.evicted(g, t);
            else rate.linked(g, t);
          }
          waiting.recorded(g, t);
          break;
        }
        case 5:
          if (random() % 40 == 0) {
            // Enough new groups that the oldest are forgotten.
            for (size_t n = 0; n < HandshakeRate::kGroups / 2; ++n) rate.take("other-" + std::to_string(random()), t);
            ++forgotten_rounds;
          } else {
            rate.take(g, t);
          }
          break;
        default: {
          waiting.contenders(t, snapshot_ids, snapshot);
          const size_t expected = rate.give_way(snapshot, t);
          const WaitingHandshakes::Id chosen = waiting.give_way(t);
          ASSERT_EQ(chosen, expected == HandshakeRate::kNone ? nullptr : snapshot_ids[expected]) << "op " << op;
          if (expected != HandshakeRate::kNone) {
            ++chosen_tiers[static_cast<size_t>(rate.tier(*snapshot[expected].group, t))];
            chosen_vouched += snapshot[expected].vouched;
          }
          // The same among one group's.
          std::vector<HandshakeRate::Contender> own;
          std::vector<WaitingHandshakes::Id> own_ids;
          for (size_t i = 0; i < snapshot.size(); ++i) {
            if (*snapshot[i].group == g) {
              own.push_back(snapshot[i]);
              own_ids.push_back(snapshot_ids[i]);
            }
          }
          const size_t own_expected = rate.give_way(own, t);
          ASSERT_EQ(waiting.give_way_from(g, t), own_expected == HandshakeRate::kNone ? nullptr : own_ids[own_expected])
              << "op " << op;
          ++compared;
        }
      }
      ASSERT_EQ(waiting.size(), static_cast<size_t>(std::count(present.begin(), present.end(), true)));
    }
    EXPECT_GT(compared, 4000);
    EXPECT_GT(forgotten_rounds, 10);
    // Every tier was the one chosen from, and so were vouched-for ones.
    for (size_t i = 0; i < chosen_tiers.size(); ++i) EXPECT_GT(chosen_tiers[i], 20) << "tier " << i;
    EXPECT_GT(chosen_vouched, 20);
  }
}

}  // namespace
