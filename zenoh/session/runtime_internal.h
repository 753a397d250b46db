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
#include "zenoh/wire/messages.h"

namespace zenoh::detail {

inline constexpr size_t kQueueCapacity = 256;     // batches waiting per link
inline constexpr size_t kMaxPendingAccepts = 32;  // handshakes in progress at once
inline constexpr size_t kMaxPendingPerAddress = 8;  // of them from one source address
inline constexpr size_t kMaxLinks = 128;          // open links; each costs two threads
inline constexpr size_t kMaxRemoteDeclarations = 65536;  // per link; a peer past it is dropped
inline constexpr size_t kMaxKeptInterests = 4096;        // future interests per link; a peer past it is dropped
inline constexpr size_t kMaxKeyBytes = 0xffff;             // a key from a peer, as long as one suffix may be
inline constexpr size_t kMaxRemoteKeyBytes = 16u << 20;    // keys a link's declarations keep; a peer past it is dropped
inline constexpr uint64_t kDefaultQueryTimeoutMs = 10000;
inline constexpr auto kInitialFinalWait = std::chrono::milliseconds(500);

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
