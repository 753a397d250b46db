// New connections per source group (socket_util.h), for a listener: a token
// bucket each, which caps how fast one source makes the listener start
// handshakes, and what became of the handshakes it asked for lately, which
// decides whose unfinished handshake gives way when the slots are full.
// Shared by the QUIC listener and the router's tcp/ and tls/ accept.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace zenoh::detail {

// The monotonic clock, in the nanoseconds HandshakeRate counts in.
inline uint64_t monotonic_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// When a handshake last got a step further: written by its thread, read by
// the listener choosing who gives way. Steps only (its first bytes, a whole
// TLS handshake message, a valid InitSyn), never bytes as such: a peer that
// trickles a message a byte at a time must not pass for one on its way.
class HandshakeProgress {
 public:
  void moved() { at_.store(monotonic_ns(), std::memory_order_release); }
  uint64_t at() const { return at_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> at_{monotonic_ns()};
};

// At most kGroups groups are remembered, the one idle longest forgotten
// first: an idle group's bucket is full again and its counts near zero, as
// for a group never seen. Times are nanoseconds of the monotonic clock.
class HandshakeRate {
 public:
  using Nanoseconds = uint64_t;

  // A client reconnects at most a few times a second (a session waits at
  // least its retry period, 1 s by default, and doubles it), and a site's
  // sessions may start together behind one address: neither meets these.
  static constexpr double kBurst = 20;
  static constexpr double kPerSecond = 5;
  // Time constant of the counts: about the handshakes of the last 10 s.
  static constexpr double kMemorySeconds = 10;
  static constexpr size_t kGroups = 4096;
  // A group "stands out" (Tier::kFlooding) once this many of its handshakes
  // ended unfinished by its own doing within the memory, net of one link's
  // credit: more than a client's mishaps make (a few failed tries, a health
  // check, a neighbour's bad certificate behind the same address).
  static constexpr double kStandsOut = 8;
  // The listener's own evictions count toward standing out only past this
  // many within the memory. Each eviction is one attempt of the group's, and
  // a client's retries stay below it (a session's connector tries at most
  // about four times in 10 s, a site runs a few of them), so evictions alone
  // cannot lift a client there: were they counted in full, each eviction
  // would make the next one more certain. A flood's busy addresses, turned
  // over several times a second each, pass it within seconds.
  static constexpr double kClientAttempts = 16;
  // How long a handshake left unfinished still marks its group: a flood
  // spread thin over many addresses comes back to each one seldom, and must
  // still rank above a client with nothing against it.
  static constexpr double kTraceSeconds = 120;

  // How a group's recent handshakes went, from least to most suspect. Who
  // gives way is chosen from the highest tier present; only kFlooding is a
  // matter of degree. The tiers are coarse on purpose: a flood spread over
  // many addresses leaves each one with less against it than one client's
  // mishap, so among groups that merely left something unfinished
  // (kMarked) none is singled out.
  enum class Tier : uint8_t {
    kLinked,    // linked lately behind a verified certificate, nothing unfinished past one link's credit
    kQuiet,     // nothing ended lately: a group never seen, or idle
    kMarked,    // left handshakes unfinished lately, by its doing or evicted
    kFlooding,  // stands out (kStandsOut)
  };

  // The group asks for a handshake: counted in recent().
  void asked(const std::string& group, Nanoseconds now);
  // Whether the group may start a handshake now; take() uses one up.
  bool allows(const std::string& group, Nanoseconds now);
  bool take(const std::string& group, Nanoseconds now);
  // The handshakes the group asked for lately, each weighing less as it
  // ages (e^(-age / kMemorySeconds)); 0 for a group not remembered.
  double recent(const std::string& group, Nanoseconds now) const;
  // A connection from the group ended without becoming a link by its own
  // doing: refused for its rate or its address's cap, failed, timed out or
  // closed by the peer unfinished.
  void gave_up(const std::string& group, Nanoseconds now);
  // A connection from the group was given up by the listener to make room.
  void evicted(const std::string& group, Nanoseconds now);
  // A connection from the group became a link, its client's certificate
  // verified: anyone can link where none is asked for, so a link there
  // vouches for nothing, and must not rank a flood that links below a
  // client (callers count only these).
  void linked(const std::string& group, Nanoseconds now);
  Tier tier(const std::string& group, Nanoseconds now) const;
  // The same, for a caller that keeps groups' tiers: *holds_until is a time
  // before which the tier stays as it is while nothing is recorded for the
  // group (its counts only decay), kNever when it stays so for good.
  Tier tier(const std::string& group, Nanoseconds now, Nanoseconds* holds_until) const;
  // How far the group stands out (kFlooding from kStandsOut on), as
  // most_suspect() ranks kFlooding groups.
  double standing(const std::string& group, Nanoseconds now) const;
  // Called with the name of each group forgotten to make room for another
  // (kQuiet from then on), for a caller that keeps groups' tiers; called
  // with the rate's state consistent, so it may read it.
  void on_forget(std::function<void(const std::string& group)> hook) { on_forget_ = std::move(hook); }
  static constexpr Nanoseconds kNever = static_cast<Nanoseconds>(-1);
  // Of handshakes in progress, from `groups` (one entry each), those one of
  // which gives way to a newcomer: from the highest tier present; among
  // kFlooding groups, those standing out at least half as far as the
  // furthest (a dense flood before a stray bad client); in another tier,
  // all of them: how often a group asked is no mark against it, as a
  // client that retries asks more than each address of a flood spread
  // over many, and how long each handshake waited decides (give_way()).
  // When kQuiet groups are at least half of them beside kMarked ones, those
  // count as kMarked too: a flood that comes back from groups with no
  // record (spread wider than kGroups, or so thin that its marks fade
  // between its visits) is then what fills the slots, and a client with a
  // mishap on record must not be the one singled out from it. Indexes into
  // `groups`, in `out`.
  void most_suspect(const std::vector<const std::string*>& groups, Nanoseconds now, std::vector<size_t>& out) const;
  // Whether a newcomer from `group` is a quiet client, beside the handshakes
  // in progress from `others`: kLinked; or kQuiet while those are not mostly
  // kQuiet too (a flood with no record, which it cannot be told from).
  bool quiet(const std::string& group, const std::vector<const std::string*>& others, Nanoseconds now) const;
  size_t size() const { return index_.size(); }

  // A handshake in progress as one choice sees it. Its thread moves it on
  // meanwhile, so each is read once, before the choice.
  struct Contender {
    const std::string* group;
    Nanoseconds idle;  // since it last got a step further, or began
    // Its peer proved who it is: a client certificate the listener
    // requires and verified. Nothing a stranger can send gets it there.
    bool vouched = false;
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // A handshake idle this long has stalled: longer than a client waits
  // between two steps of its handshake on a long path (a round trip of a
  // few hundred milliseconds, and the listener's own work).
  static constexpr Nanoseconds kStalled = 500'000'000;
  // Which of `contenders` gives way to a newcomer (an index; kNone when
  // there are none): of those not vouched for if any, else of all; of
  // those, of those that stalled if any did; of those, those of the most
  // suspect groups (most_suspect()); of those, the one idle longest. The
  // step each reached counts for nothing: a flood's connections can all
  // say a first word or send a valid InitSyn, then stall, while a client
  // on its way waits for its round trips. A client is thus at risk only
  // when its round trip outlasts the time the flood takes to turn the
  // slots over and its group is no better than the flood's. The tiers come
  // before how long each waited below kStalled: a flood from a few busy
  // addresses may turn the slots over faster than a distant client's
  // round trip.
  size_t give_way(const std::vector<Contender>& contenders, Nanoseconds now) const;

 private:
  struct Group {
    std::string name;
    double tokens = kBurst;
    double recent = 0;
    double unfinished = 0;  // by its own doing
    double evicted = 0;     // by the listener
    double linked = 0;
    Nanoseconds at = 0;  // when the counts above were last brought up to date
  };
  // The counts of a group, aged to a time, without touching it.
  struct Counts {
    double recent = 0, unfinished = 0, evicted = 0, linked = 0;
  };
  // The group, brought up to `now` and made the most recently used; a new
  // one (recycling the least recently used) when it is not remembered.
  Group& touch(const std::string& group, Nanoseconds now);
  Counts counts(const std::string& group, Nanoseconds now) const;
  // How far the group stands out: its own unfinished handshakes, the
  // listener's evictions past kClientAttempts, less one link's credit at
  // most (links a flood makes count against its address's cap of links, but
  // must not buy its handshakes a pass); kFlooding from kStandsOut on.
  static double standing_of(const Counts& c);
  static Tier tier_of(const Counts& c);
  // Until when tier_of() of counts `c`, as of `at`, stays the same while
  // they decay.
  static Nanoseconds holds_until(const Counts& c, Nanoseconds at);

  std::list<Group> groups_;  // the most recently used first
  std::unordered_map<std::string, std::list<Group>::iterator> index_;
  std::function<void(const std::string&)> on_forget_;
};

}  // namespace zenoh::detail
