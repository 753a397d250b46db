// Bounded waits: tests wait for an event, never for a fixed time, and give up
// after a limit generous enough for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace tavrel {
namespace test {

// Sanitizer builds run several times slower: waits meant for the real thing
// stretch by this much there, and the largest loads shrink by it. The build
// sets it, with the tests' time limits (tests/common/CMakeLists.txt).
constexpr int kSlowBuild = TAVREL_SLOW_BUILD;

// Long enough for a loaded two-core machine; a wait that holds returns at once.
constexpr std::chrono::milliseconds kWaitLimit{10000};

// Polls `cond` until it holds or `limit` has passed; true when it held. The
// last look comes after the limit, so a condition that came true while the
// caller was descheduled still counts.
template <typename Cond>
bool WaitFor(Cond&& cond, std::chrono::milliseconds limit = kWaitLimit,
             std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace test
}  // namespace tavrel
