#include "zenoh/link/handshake_rate.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace zenoh::detail {

namespace {

constexpr double kSecond = 1e9;

// What is left after kTraceSeconds of one handshake's weight.
const double kTrace = std::exp(-HandshakeRate::kTraceSeconds / HandshakeRate::kMemorySeconds);

}  // namespace

HandshakeRate::Group& HandshakeRate::touch(const std::string& group, Nanoseconds now) {
  auto it = index_.find(group);
  if (it == index_.end()) {
    std::string forgotten;
    if (index_.size() >= kGroups) {
      // The least recently used group's node is reused for this one.
      auto last = std::prev(groups_.end());
      forgotten = std::move(last->name);
      index_.erase(forgotten);
      groups_.splice(groups_.begin(), groups_, last);
      groups_.front() = Group();
    } else {
      groups_.emplace_front();
    }
    Group& g = groups_.front();
    g.name = group;
    g.at = now;
    index_.emplace(group, groups_.begin());
    if (!forgotten.empty() && on_forget_) on_forget_(forgotten);
    return g;
  }
  groups_.splice(groups_.begin(), groups_, it->second);
  Group& g = groups_.front();
  // Threads read the clock before they queue for the step: a time may come
  // a little late, and counts for nothing then.
  if (now > g.at) {
    const double seconds = static_cast<double>(now - g.at) / kSecond;
    g.tokens = std::min(kBurst, g.tokens + seconds * kPerSecond);
    const double kept = std::exp(-seconds / kMemorySeconds);
    g.recent *= kept;
    g.unfinished *= kept;
    g.evicted *= kept;
    g.linked *= kept;
    g.at = now;
  }
  return g;
}

void HandshakeRate::asked(const std::string& group, Nanoseconds now) { touch(group, now).recent += 1; }

bool HandshakeRate::allows(const std::string& group, Nanoseconds now) { return touch(group, now).tokens >= 1; }

bool HandshakeRate::take(const std::string& group, Nanoseconds now) {
  Group& g = touch(group, now);
  if (g.tokens < 1) return false;
  g.tokens -= 1;
  return true;
}

void HandshakeRate::gave_up(const std::string& group, Nanoseconds now) { touch(group, now).unfinished += 1; }

void HandshakeRate::evicted(const std::string& group, Nanoseconds now) { touch(group, now).evicted += 1; }

void HandshakeRate::linked(const std::string& group, Nanoseconds now) { touch(group, now).linked += 1; }

HandshakeRate::Counts HandshakeRate::counts(const std::string& group, Nanoseconds now) const {
  Counts c;
  auto it = index_.find(group);
  if (it == index_.end()) return c;
  const Group& g = *it->second;
  const double kept = now <= g.at ? 1 : std::exp(-static_cast<double>(now - g.at) / kSecond / kMemorySeconds);
  c.recent = g.recent * kept;
  c.unfinished = g.unfinished * kept;
  c.evicted = g.evicted * kept;
  c.linked = g.linked * kept;
  return c;
}

double HandshakeRate::recent(const std::string& group, Nanoseconds now) const { return counts(group, now).recent; }

double HandshakeRate::standing_of(const Counts& c) {
  return c.unfinished + std::max(0.0, c.evicted - kClientAttempts) - std::min(1.0, c.linked);
}

HandshakeRate::Tier HandshakeRate::tier_of(const Counts& c) {
  if (standing_of(c) >= kStandsOut) return Tier::kFlooding;
  if (c.unfinished + c.evicted - std::min(1.0, c.linked) > kTrace) return Tier::kMarked;
  if (c.linked > kTrace) return Tier::kLinked;
  return Tier::kQuiet;
}

HandshakeRate::Tier HandshakeRate::tier(const std::string& group, Nanoseconds now) const {
  return tier_of(counts(group, now));
}

HandshakeRate::Tier HandshakeRate::tier(const std::string& group, Nanoseconds now, Nanoseconds* holds) const {
  auto it = index_.find(group);
  if (it == index_.end()) {
    *holds = kNever;
    return Tier::kQuiet;
  }
  const Counts c = counts(group, now);
  // Before the group's last record the counts do not decay yet.
  *holds = holds_until(c, std::max(now, it->second->at));
  return tier_of(c);
}

double HandshakeRate::standing(const std::string& group, Nanoseconds now) const {
  return standing_of(counts(group, now));
}

HandshakeRate::Nanoseconds HandshakeRate::holds_until(const Counts& c, Nanoseconds at) {
  // From `at` on every count is scaled by one factor k = e^(-t / memory),
  // falling from 1 towards 0. What tier_of() compares is continuous in k,
  // and linear between the points where the evictions pass
  // kClientAttempts and where the links pass one, so the tier can change
  // only where one of those lines meets its threshold: the largest such k
  // below 1 is the soonest it may.
  double soonest = 0;
  auto consider = [&soonest](double k) {
    if (k > soonest && k < 1) soonest = k;
  };
  double cuts[4] = {0, 1, 1, 1};
  size_t n = 2;
  if (c.evicted > 0) cuts[n++] = kClientAttempts / c.evicted;
  if (c.linked > 0) cuts[n++] = 1 / c.linked;
  std::sort(cuts, cuts + n);
  for (size_t i = 0; i + 1 < n; ++i) {
    const double lo = cuts[i], hi = std::min(1.0, cuts[i + 1]);
    if (lo >= 1) break;
    if (hi <= lo) continue;
    const double mid = (lo + hi) / 2;
    const bool past_attempts = c.evicted * mid > kClientAttempts;
    const bool under_one_link = c.linked * mid < 1;
    // Each as a * k + b, against its threshold.
    struct Line {
      double a, b, threshold;
    };
    const Line lines[] = {
        {c.unfinished + (past_attempts ? c.evicted : 0) - (under_one_link ? c.linked : 0),
         (past_attempts ? -kClientAttempts : 0) - (under_one_link ? 0 : 1), kStandsOut},
        {c.unfinished + c.evicted - (under_one_link ? c.linked : 0), under_one_link ? 0.0 : -1.0, kTrace},
        {c.linked, 0, kTrace},
    };
    for (const Line& l : lines) {
      if (l.a == 0) continue;
      const double k = (l.threshold - l.b) / l.a;
      if (k >= lo && k <= hi) consider(k);
    }
  }
  if (soonest <= 0) return kNever;
  // A little early rather than late: a tier worked out again too soon
  // costs only that.
  const double ns = -std::log(soonest) * kMemorySeconds * kSecond * (1 - 1e-9) - 1000;
  return ns <= 0 ? at : at + static_cast<Nanoseconds>(ns);
}

bool HandshakeRate::quiet(const std::string& group, const std::vector<const std::string*>& others,
                          Nanoseconds now) const {
  const Tier t = tier(group, now);
  if (t != Tier::kQuiet) return t == Tier::kLinked;
  size_t strangers = 0;
  for (const std::string* g : others) strangers += tier(*g, now) == Tier::kQuiet;
  return 2 * strangers < others.size() || others.empty();
}

void HandshakeRate::most_suspect(const std::vector<const std::string*>& groups, Nanoseconds now,
                                 std::vector<size_t>& out) const {
  out.clear();
  if (groups.empty()) return;
  struct Scored {
    Tier tier;
    double standing;
  };
  std::vector<Scored> scored;
  scored.reserve(groups.size());
  size_t strangers = 0;
  bool marked = false;
  for (const std::string* g : groups) {
    const Counts c = counts(*g, now);
    scored.push_back({tier_of(c), standing_of(c)});
    strangers += scored.back().tier == Tier::kQuiet;
    marked = marked || scored.back().tier == Tier::kMarked;
  }
  // Strangers that fill the slots beside a marked group are the flood's.
  const bool promote = marked && 2 * strangers >= scored.size();
  Tier top = Tier::kLinked;
  for (Scored& s : scored) {
    if (promote && s.tier == Tier::kQuiet) s.tier = Tier::kMarked;
    top = std::max(top, s.tier);
  }
  // Of the top tier, by degree where the tier has one.
  double furthest = 0;
  for (const Scored& s : scored) {
    if (s.tier == top) furthest = std::max(furthest, s.standing);
  }
  for (size_t i = 0; i < scored.size(); ++i) {
    const Scored& s = scored[i];
    if (s.tier == top && (top != Tier::kFlooding || s.standing >= furthest / 2)) out.push_back(i);
  }
}

size_t HandshakeRate::give_way(const std::vector<Contender>& contenders, Nanoseconds now) const {
  if (contenders.empty()) return kNone;
  // Narrowed in turn by each test that leaves some.
  std::vector<size_t> candidates(contenders.size());
  for (size_t i = 0; i < contenders.size(); ++i) candidates[i] = i;
  auto keep_if = [&](auto test) {
    std::vector<size_t> kept;
    for (size_t i : candidates) {
      if (test(contenders[i])) kept.push_back(i);
    }
    if (!kept.empty()) candidates.swap(kept);
  };
  keep_if([](const Contender& c) { return !c.vouched; });
  keep_if([](const Contender& c) { return c.idle >= kStalled; });
  std::vector<const std::string*> groups;
  groups.reserve(candidates.size());
  for (size_t i : candidates) groups.push_back(contenders[i].group);
  std::vector<size_t> pool;
  most_suspect(groups, now, pool);
  // most_suspect() keeps at least one of its top tier; were it ever to
  // keep none, the choice still falls among the candidates.
  if (pool.empty()) {
    for (size_t k = 0; k < candidates.size(); ++k) pool.push_back(k);
  }
  size_t out = kNone;
  for (size_t k : pool) {
    const size_t i = candidates[k];
    if (out == kNone || contenders[i].idle > contenders[out].idle) out = i;
  }
  return out;
}

}  // namespace zenoh::detail
