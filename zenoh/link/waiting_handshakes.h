// Handshakes in progress on a listener, kept so that choosing the one to
// give way costs no pass over them all. Shared by the QUIC listener and the
// tcp/ and tls/ accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zenoh/link/handshake_rate.h"

namespace zenoh::detail {

// A listener's handshakes in progress, kept so that choosing the
// one to give way (HandshakeRate::give_way() over them all, each read once)
// costs no pass over them: they are ordered by their last step, split by
// whether they are vouched for, whether they stalled and their source
// group's tier. A group's tier is worked out again only when something is
// recorded for it or its counts have decayed to where it may change, and a
// handshake moves to the stalled ones once, when its last step falls
// HandshakeRate::kStalled behind. Not thread-safe: its owner holds one mutex
// around every call, and every record made in the rate.
class WaitingHandshakes {
 public:
  using Id = const void*;
  // `rate` outlives this; its on_forget() hook is this one's from now on.
  explicit WaitingHandshakes(HandshakeRate& rate);
  ~WaitingHandshakes();
  WaitingHandshakes(const WaitingHandshakes&) = delete;
  WaitingHandshakes& operator=(const WaitingHandshakes&) = delete;

  // A handshake from `group`, its last step at `moved`.
  void add(Id id, const std::string& group, HandshakeRate::Nanoseconds moved, bool vouched, HandshakeRate::Nanoseconds now);
  // It got a step further, or its peer became vouched for.
  void update(Id id, HandshakeRate::Nanoseconds moved, bool vouched);
  void remove(Id id);
  // Something was recorded for the group in the rate: its tier again.
  void recorded(const std::string& group, HandshakeRate::Nanoseconds now);
  size_t size() const { return items_.size(); }
  size_t from(const std::string& group) const;
  // The one that gives way to a newcomer, as HandshakeRate::give_way()
  // chooses among them all (of two that waited exactly as long, either);
  // null when there are none. Times never go back for it: an earlier
  // `now` than the last counts as the last.
  Id give_way(HandshakeRate::Nanoseconds now);
  // The same among the group's own.
  Id give_way_from(const std::string& group, HandshakeRate::Nanoseconds now);
  // Each one as give_way() sees it at `now`, in ids[i] and contenders[i].
  void contenders(HandshakeRate::Nanoseconds now, std::vector<Id>& ids, std::vector<HandshakeRate::Contender>& contenders) const;

 private:
  using Tier = HandshakeRate::Tier;
  static constexpr size_t kTiers = 4;
  struct Group;
  struct Item {
    Id id = nullptr;
    Group* group = nullptr;
    HandshakeRate::Nanoseconds moved = 0;
    uint64_t seq = 0;  // orders equal times
    bool vouched = false;
    bool stalled = false;
    Tier tier = Tier::kQuiet;  // the list it is in
  };
  struct Older {
    bool operator()(const Item* a, const Item* b) const {
      return a->moved != b->moved ? a->moved < b->moved : a->seq < b->seq;
    }
  };
  using List = std::set<Item*, Older>;
  struct Group {
    std::string name;
    std::vector<Item*> items;
    Tier tier = Tier::kQuiet;
    HandshakeRate::Nanoseconds until = HandshakeRate::kNever;  // its tier holds until then
    double standing = 0;       // as of the choice numbered `choice`
    uint64_t choice = 0;
  };
  List& list_of(const Item& it) { return lists_[it.vouched][it.stalled][static_cast<size_t>(it.tier)]; }
  void place(Item& it);
  void unplace(Item& it);
  void retier(Group& g, HandshakeRate::Nanoseconds now);
  // The oldest in the lists of `tiers` for `vouched`, stalled ones only
  // when `stalled_only`.
  Item* oldest(bool vouched, bool stalled_only, std::initializer_list<Tier> tiers);

  HandshakeRate& rate_;
  std::unordered_map<Id, Item> items_;
  std::unordered_map<std::string, Group> groups_;  // those with handshakes here
  std::set<std::pair<HandshakeRate::Nanoseconds, Group*>> due_;     // groups by when their tier may change
  List lists_[2][2][kTiers];                       // [vouched][stalled][tier]
  HandshakeRate::Nanoseconds now_ = 0;                              // the latest choice's time
  uint64_t seq_ = 0;
  uint64_t choices_ = 0;
};

}  // namespace zenoh::detail
