// Helpers shared by the session runtime's source files.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "zenoh/include/zenoh.hxx"
#include "zenoh/keyexpr.h"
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

}  // namespace zenoh::detail
