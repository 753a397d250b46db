#include "zenoh/link/handshake_rate.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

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
    const double kept = std::exp(-seconds / kMemorySeconds);
    g.recent *= kept;
    g.unfinished *= kept;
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

double HandshakeRate::aged(const std::string& group, double Group::*count, Nanoseconds now) const {
  auto it = index_.find(group);
  if (it == index_.end()) return 0;
  const Group& g = *it->second;
  if (now <= g.at) return g.*count;
  return g.*count * std::exp(-static_cast<double>(now - g.at) / kSecond / kMemorySeconds);
}

double HandshakeRate::recent(const std::string& group, Nanoseconds now) const {
  return aged(group, &Group::recent, now);
}

void HandshakeRate::linked(const std::string& group, Nanoseconds now) { touch(group, now).linked += 1; }

double HandshakeRate::suspicion(const std::string& group, Nanoseconds now) const {
  // One link's worth of credit at most: links a flood makes count against
  // its address's cap of links, but must not buy its handshakes a pass.
  return aged(group, &Group::unfinished, now) - std::min(1.0, aged(group, &Group::linked, now));
}

void HandshakeRate::most_suspect(const std::vector<const std::string*>& groups, Nanoseconds now,
                                 std::vector<size_t>& out) const {
  out.clear();
  std::vector<std::pair<double, double>> scores;  // suspicion, asked
  scores.reserve(groups.size());
  double top = -std::numeric_limits<double>::infinity();
  for (const std::string* g : groups) {
    scores.emplace_back(suspicion(*g, now), recent(*g, now));
    top = std::max(top, scores.back().first);
  }
  double busiest = 0;
  for (const auto& [suspect, asked] : scores) {
    if (suspect >= top) busiest = std::max(busiest, asked);
  }
  for (size_t i = 0; i < scores.size(); ++i) {
    if (scores[i].first >= top && scores[i].second >= busiest / 2) out.push_back(i);
  }
}

}  // namespace zenoh::detail
