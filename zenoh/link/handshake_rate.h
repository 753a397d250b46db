// New connections per source group (socket_util.h), for a listener: a token
// bucket each, which caps how fast one source makes the listener start
// handshakes, and a count of the handshakes it asked for lately, which tells
// a source busy with new connections from a quiet one. Shared by the QUIC
// listener and the router's tcp/ and tls/ accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace zenoh::detail {

// At most kGroups groups are remembered, the one idle longest forgotten
// first: an idle group's bucket is full again and its count near zero, as
// for a group never seen. Times are nanoseconds of the monotonic clock.
class HandshakeRate {
 public:
  using Nanoseconds = uint64_t;

  // A client reconnects at most a few times a second (a session waits at
  // least its retry period, 1 s by default, and doubles it), and a site's
  // sessions may start together behind one address: neither meets these.
  static constexpr double kBurst = 20;
  static constexpr double kPerSecond = 5;
  // Time constant of the count: about the handshakes of the last 10 s.
  static constexpr double kMemorySeconds = 10;
  static constexpr size_t kGroups = 4096;

  // The group asks for a handshake: counted in recent().
  void asked(const std::string& group, Nanoseconds now);
  // Whether the group may start a handshake now; take() uses one up.
  bool allows(const std::string& group, Nanoseconds now);
  bool take(const std::string& group, Nanoseconds now);
  // The handshakes the group asked for lately, each weighing less as it
  // ages (e^(-age / kMemorySeconds)); 0 for a group not remembered.
  double recent(const std::string& group, Nanoseconds now) const;
  // A connection from the group ended without becoming a link: refused for
  // its rate or its address's cap, given up to make room, timed out or
  // failed.
  void gave_up(const std::string& group, Nanoseconds now);
  // A connection from the group became a link.
  void linked(const std::string& group, Nanoseconds now);
  // How much the group's handshakes look like a flood's: those it left
  // unfinished lately (weighing as in recent()), less one when it linked
  // lately. This, not how many it asked for, tells a flood from a client
  // that connects often: a client's handshakes end in links, however often
  // it connects, while every one of a flood's ends unfinished, however many
  // addresses it spreads over and however slowly each of them goes. A group
  // never seen, or idle, scores 0.
  double suspicion(const std::string& group, Nanoseconds now) const;
  // Of handshakes that got equally far, from `groups` (one entry each), those
  // one of which gives way to a newcomer: from the groups whose suspicion()
  // is highest, so that a client from a quiet group is not the one to go
  // while a flood holds slots; among those, from the groups that asked for
  // the most (within a factor of two, about as busy counting as equals), so
  // that while no group is suspect yet (a flood just begun) a busy one goes
  // first. Indexes into `groups`, in `out`.
  void most_suspect(const std::vector<const std::string*>& groups, Nanoseconds now, std::vector<size_t>& out) const;
  // The same over handshakes of any kind, `group_of` giving each one's group.
  template <class Handshake, class GroupOf>
  std::vector<Handshake*> most_suspect(const std::vector<Handshake*>& handshakes, GroupOf group_of,
                                       Nanoseconds now) const {
    std::vector<const std::string*> groups;
    groups.reserve(handshakes.size());
    for (const Handshake* h : handshakes) groups.push_back(&group_of(*h));
    std::vector<size_t> chosen;
    most_suspect(groups, now, chosen);
    std::vector<Handshake*> out;
    out.reserve(chosen.size());
    for (size_t i : chosen) out.push_back(handshakes[i]);
    return out;
  }
  size_t size() const { return index_.size(); }

 private:
  struct Group {
    std::string name;
    double tokens = kBurst;
    double recent = 0;
    double unfinished = 0;
    double linked = 0;
    Nanoseconds at = 0;  // when the four above were last brought up to date
  };
  // The group, brought up to `now` and made the most recently used; a new
  // one (recycling the least recently used) when it is not remembered.
  Group& touch(const std::string& group, Nanoseconds now);
  // One of a group's counts, aged to `now`, without touching the group.
  double aged(const std::string& group, double Group::*count, Nanoseconds now) const;

  std::list<Group> groups_;  // the most recently used first
  std::unordered_map<std::string, std::list<Group>::iterator> index_;
};

}  // namespace zenoh::detail
