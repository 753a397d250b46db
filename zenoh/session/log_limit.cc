/*
 * Admits at most one warning line a second per cause: each cause's slot keeps when it last passed
 * and how many calls were refused since, and log_allowed reads and updates it under one mutex.
 */
#include "zenoh/session/log_limit.h"

#include <array>
#include <chrono>
#include <mutex>

namespace zenoh::detail {

namespace {

constexpr auto kEvery = std::chrono::seconds(1);

struct CauseState {
  std::chrono::steady_clock::time_point last{};
  bool logged = false;
  uint64_t held_back = 0;
};

std::mutex limit_mutex;  // guards causes; taken by any thread that logs a link warning
std::array<CauseState, static_cast<size_t>(LogCause::kCount)> causes;

}  // namespace

bool log_allowed(LogCause cause, std::string& note) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(limit_mutex);
  CauseState& c = causes[static_cast<size_t>(cause)];
  // A cause's first call always passes, since logged starts false.
  if (c.logged && now - c.last < kEvery) {
    ++c.held_back;
    return false;
  }
  note = c.held_back == 0 ? std::string() : " (" + std::to_string(c.held_back) + " more like it)";
  c.logged = true;
  c.last = now;
  c.held_back = 0;
  return true;
}

}  // namespace zenoh::detail
