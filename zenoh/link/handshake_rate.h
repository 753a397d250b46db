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
  size_t size() const { return index_.size(); }

 private:
  struct Group {
    std::string name;
    double tokens = kBurst;
    double recent = 0;
    Nanoseconds at = 0;  // when the two above were last brought up to date
  };
  // The group, brought up to `now` and made the most recently used; a new
  // one (recycling the least recently used) when it is not remembered.
  Group& touch(const std::string& group, Nanoseconds now);

  std::list<Group> groups_;  // the most recently used first
  std::unordered_map<std::string, std::list<Group>::iterator> index_;
};

}  // namespace zenoh::detail
