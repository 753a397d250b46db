// Helpers shared by the session runtime's source files.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "zenoh/include/zenoh.hxx"
#include "zenoh/keyexpr.h"
#include "zenoh/session/key_index.h"
#include "zenoh/session/limits.h"
#include "zenoh/wire/messages.h"

namespace zenoh::detail {

inline Priority priority_of(uint8_t qos) {
  int p = qos & wire::qos::kPriorityMask;
  return p == 0 ? Z_PRIORITY_REAL_TIME : static_cast<Priority>(p);
}

template <class Entry>
void run_drop(Entry& e) {
  if (!e.on_drop) return;
  try {
    e.on_drop();
  } catch (const std::exception& ex) {
    spdlog::warn("zenoh: a drop callback threw: {}", ex.what());
  } catch (...) {
    spdlog::warn("zenoh: a drop callback threw");
  }
}

// Runs a user callback; an exception it lets out costs only that message.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& ex) {
    spdlog::debug("zenoh: {} callback threw: {}", what, ex.what());
  } catch (...) {
    spdlog::debug("zenoh: {} callback threw", what);
  }
}

// Key intersection without allocating in the common case of two literal
// keys (no wildcard can hide in a key without a '*').
inline bool keys_meet(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.find('*') == std::string_view::npos && b.find('*') == std::string_view::npos) return false;
  return keyexpr::Intersects(a, b);
}

// The nodes adding `key` to `index` would make: its chunks past the longest
// beginning of it the index has (found by halving, as a key may have
// thousands of chunks).
template <class Payload>
size_t nodes_to_add(KeyIndex<Payload>& index, std::string_view key) {
  std::vector<size_t> ends;  // of each chunk
  for (size_t at = key.find('/'); at != std::string_view::npos; at = key.find('/', at + 1)) ends.push_back(at);
  ends.push_back(key.size());
  size_t have = 0, lacking = ends.size() + 1;  // the first `have` chunks are there; the first `lacking` are not
  while (lacking - have > 1) {
    const size_t mid = have + (lacking - have) / 2;
    if (index.find(key.substr(0, ends[mid - 1])) != nullptr) have = mid;
    else lacking = mid;
  }
  return ends.size() - have;
}

}  // namespace zenoh::detail
