#include "zenoh/link/waiting_handshakes.h"

#include <algorithm>

namespace zenoh::detail {

WaitingHandshakes::WaitingHandshakes(HandshakeRate& rate) : rate_(rate) {
  // A forgotten group has no record left: kQuiet for good.
  rate_.on_forget([this](const std::string& name) {
    auto it = groups_.find(name);
    if (it != groups_.end()) retier(it->second, now_);
  });
}

WaitingHandshakes::~WaitingHandshakes() { rate_.on_forget(nullptr); }

size_t WaitingHandshakes::from(const std::string& group) const {
  auto it = groups_.find(group);
  return it == groups_.end() ? 0 : it->second.items.size();
}

void WaitingHandshakes::place(Item& it) {
  it.tier = it.group->tier;
  list_of(it).insert(&it);
}

void WaitingHandshakes::unplace(Item& it) { list_of(it).erase(&it); }

void WaitingHandshakes::retier(Group& g, HandshakeRate::Nanoseconds now) {
  HandshakeRate::Nanoseconds until = HandshakeRate::kNever;
  const Tier tier = rate_.tier(g.name, now, &until);
  // One that may change at once is looked at again at the next choice.
  if (until != HandshakeRate::kNever && until <= now) until = now + 1;
  if (g.until != HandshakeRate::kNever) due_.erase({g.until, &g});
  g.until = until;
  if (until != HandshakeRate::kNever) due_.emplace(until, &g);
  if (tier == g.tier) return;
  g.tier = tier;
  for (Item* it : g.items) {
    unplace(*it);
    place(*it);
  }
}

void WaitingHandshakes::add(Id id, const std::string& group, HandshakeRate::Nanoseconds moved, bool vouched, HandshakeRate::Nanoseconds now) {
  auto [at, fresh] = items_.try_emplace(id);
  if (!fresh) return;
  auto [git, new_group] = groups_.try_emplace(group);
  Group& g = git->second;
  if (new_group) {
    g.name = group;
    retier(g, std::max(now, now_));
  }
  Item& it = at->second;
  it.id = id;
  it.group = &g;
  it.moved = moved;
  it.seq = ++seq_;
  it.vouched = vouched;
  g.items.push_back(&it);
  place(it);
}

void WaitingHandshakes::update(Id id, HandshakeRate::Nanoseconds moved, bool vouched) {
  auto at = items_.find(id);
  if (at == items_.end()) return;
  Item& it = at->second;
  unplace(it);
  it.moved = moved;
  it.seq = ++seq_;
  it.vouched = vouched;
  // Among the fresh ones: the next choice moves it on if it is old enough.
  it.stalled = false;
  place(it);
}

void WaitingHandshakes::remove(Id id) {
  auto at = items_.find(id);
  if (at == items_.end()) return;
  Item& it = at->second;
  unplace(it);
  Group& g = *it.group;
  g.items.erase(std::find(g.items.begin(), g.items.end(), &it));
  if (g.items.empty()) {
    if (g.until != HandshakeRate::kNever) due_.erase({g.until, &g});
    groups_.erase(groups_.find(g.name));
  }
  items_.erase(at);
}

void WaitingHandshakes::recorded(const std::string& group, HandshakeRate::Nanoseconds now) {
  auto it = groups_.find(group);
  if (it != groups_.end()) retier(it->second, std::max(now, now_));
}

WaitingHandshakes::Item* WaitingHandshakes::oldest(bool vouched, bool stalled_only, std::initializer_list<Tier> tiers) {
  Item* best = nullptr;
  for (Tier t : tiers) {
    for (int stalled = 1; stalled >= (stalled_only ? 1 : 0); --stalled) {
      const List& l = lists_[vouched][stalled][static_cast<size_t>(t)];
      if (!l.empty() && (!best || Older()(*l.begin(), best))) best = *l.begin();
    }
  }
  return best;
}

WaitingHandshakes::Id WaitingHandshakes::give_way(HandshakeRate::Nanoseconds now) {
  if (items_.empty()) return nullptr;
  now = now_ = std::max(now, now_);
  while (!due_.empty() && due_.begin()->first <= now) retier(*due_.begin()->second, now);
  // Those whose last step fell kStalled behind since the last choice.
  for (auto& by_vouched : lists_) {
    for (size_t t = 0; t < kTiers; ++t) {
      List& fresh = by_vouched[0][t];
      while (!fresh.empty() && now > (*fresh.begin())->moved &&
             now - (*fresh.begin())->moved >= HandshakeRate::kStalled) {
        Item* it = *fresh.begin();
        fresh.erase(fresh.begin());
        it->stalled = true;
        by_vouched[1][t].insert(it);
      }
    }
  }
  // As give_way(): those not vouched for if any, of those the stalled if
  // any, of those the most suspect groups' (most_suspect()), of those the
  // one idle longest.
  auto count = [this](bool vouched, bool stalled) {
    size_t n = 0;
    for (const List& l : lists_[vouched][stalled]) n += l.size();
    return n;
  };
  const bool vouched = count(false, false) + count(false, true) == 0;
  const bool stalled_only = count(vouched, true) > 0;
  auto in_tier = [&](Tier t) {
    const size_t i = static_cast<size_t>(t);
    return lists_[vouched][1][i].size() + (stalled_only ? 0 : lists_[vouched][0][i].size());
  };
  const size_t all = count(vouched, true) + (stalled_only ? 0 : count(vouched, false));
  Item* chosen = nullptr;
  if (in_tier(Tier::kFlooding) > 0) {
    // Of those standing out at least half as far as the furthest, each
    // group's standing worked out once for this choice.
    const uint64_t choice = ++choices_;
    const size_t i = static_cast<size_t>(Tier::kFlooding);
    auto standing = [&](Group& g) {
      if (g.choice != choice) {
        g.choice = choice;
        g.standing = rate_.standing(g.name, now);
      }
      return g.standing;
    };
    double furthest = 0;
    for (int stalled = 1; stalled >= (stalled_only ? 1 : 0); --stalled) {
      for (Item* it : lists_[vouched][stalled][i]) furthest = std::max(furthest, standing(*it->group));
    }
    // Every stalled one is older than every fresh one.
    for (int stalled = 1; stalled >= (stalled_only ? 1 : 0) && !chosen; --stalled) {
      for (Item* it : lists_[vouched][stalled][i]) {
        if (standing(*it->group) >= furthest / 2) {
          chosen = it;
          break;
        }
      }
    }
  } else if (in_tier(Tier::kMarked) > 0) {
    // Strangers that fill the slots beside a marked group are the flood's.
    if (2 * in_tier(Tier::kQuiet) >= all) {
      chosen = oldest(vouched, stalled_only, {Tier::kMarked, Tier::kQuiet});
    } else {
      chosen = oldest(vouched, stalled_only, {Tier::kMarked});
    }
  } else if (in_tier(Tier::kQuiet) > 0) {
    chosen = oldest(vouched, stalled_only, {Tier::kQuiet});
  } else {
    chosen = oldest(vouched, stalled_only, {Tier::kLinked});
  }
  return chosen ? chosen->id : nullptr;
}

WaitingHandshakes::Id WaitingHandshakes::give_way_from(const std::string& group, HandshakeRate::Nanoseconds now) {
  auto git = groups_.find(group);
  if (git == groups_.end()) return nullptr;
  now = now_ = std::max(now, now_);
  // A few at most (an address's cap): HandshakeRate::give_way() itself.
  std::vector<HandshakeRate::Contender> contenders;
  contenders.reserve(git->second.items.size());
  for (const Item* it : git->second.items) {
    contenders.push_back({&git->second.name, now > it->moved ? now - it->moved : 0, it->vouched});
  }
  const size_t chosen = rate_.give_way(contenders, now);
  return chosen == HandshakeRate::kNone ? nullptr : git->second.items[chosen]->id;
}

void WaitingHandshakes::contenders(HandshakeRate::Nanoseconds now, std::vector<Id>& ids,
                                   std::vector<HandshakeRate::Contender>& contenders) const {
  ids.clear();
  contenders.clear();
  for (const auto& [id, it] : items_) {
    ids.push_back(id);
    contenders.push_back({&it.group->name, now > it.moved ? now - it.moved : 0, it.vouched});
  }
}

}  // namespace zenoh::detail
