#include "zenoh/link/handshake_rate.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace zenoh::detail {

namespace {

constexpr double kSecond = 1e9;

}  // namespace

HandshakeRate::Group& HandshakeRate::touch(const std::string& group, Nanoseconds now) {
  auto it = index_.find(group);
  if (it == index_.end()) {
    if (index_.size() >= kGroups) {
      // The least recently used group's node is reused for this one.
      auto last = std::prev(groups_.end());
      index_.erase(last->name);
      groups_.splice(groups_.begin(), groups_, last);
      groups_.front() = Group();
    } else {
      groups_.emplace_front();
    }
    Group& g = groups_.front();
    g.name = group;
    g.at = now;
    index_.emplace(group, groups_.begin());
    return g;
  }
  groups_.splice(groups_.begin(), groups_, it->second);
  Group& g = groups_.front();
  // Threads read the clock before they queue for the step: a time may come
  // a little late, and counts for nothing then.
  if (now > g.at) {
    const double seconds = static_cast<double>(now - g.at) / kSecond;
    g.tokens = std::min(kBurst, g.tokens + seconds * kPerSecond);
    g.recent *= std::exp(-seconds / kMemorySeconds);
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

double HandshakeRate::recent(const std::string& group, Nanoseconds now) const {
  auto it = index_.find(group);
  if (it == index_.end()) return 0;
  const Group& g = *it->second;
  if (now <= g.at) return g.recent;
  return g.recent * std::exp(-static_cast<double>(now - g.at) / kSecond / kMemorySeconds);
}

}  // namespace zenoh::detail
