// Keeps every failure of a 1 ms control cycle inside the cycle: nothing may
// leave a scheduler task. The caller decides what a failure does (clear its
// flags, record why) and logs through a rate limit, so a failure that
// repeats can never write a line every millisecond.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>

namespace tavrel {
namespace qov_client {

// Kind of what one cycle raised, in the order the handlers try them.
enum class CycleFailureKind { kInvalidArgument, kLogic, kRuntime, kOther };

// Runs `body`; true when it returned normally. Otherwise calls
// `on_failure(kind, text)` while the exception is alive (text points into it).
template <typename Body, typename OnFailure>
bool RunContained(Body&& body, OnFailure&& on_failure) noexcept {
  try {
    body();
    return true;
  } catch (const std::invalid_argument& e) {
    on_failure(CycleFailureKind::kInvalidArgument, e.what());
  } catch (const std::logic_error& e) {
    on_failure(CycleFailureKind::kLogic, e.what());
  } catch (const std::runtime_error& e) {
    on_failure(CycleFailureKind::kRuntime, e.what());
  } catch (const std::exception& e) {
    on_failure(CycleFailureKind::kOther, e.what());
  } catch (...) {
    on_failure(CycleFailureKind::kOther, "Unknown exception");
  }
  return false;
}

// The text after the first "]" of `what` (all of it when there is none), so
// a message can be logged under another tag without building a string.
inline const char* AfterTag(const char* what) {
  for (const char* p = what; *p != '\0'; ++p) {
    if (*p == ']') return p + 1;
  }
  return what;
}

// Monotonic clock in nanoseconds; injected where a test drives the time.
using MonotonicClock = std::function<int64_t()>;

inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// At most one pass per period. Single thread.
class RateLimiter {
 public:
  explicit RateLimiter(int64_t period_ns) : period_ns_(period_ns) {}
  bool Allow(int64_t now_ns) {
    if (armed_ && now_ns - last_ns_ < period_ns_) return false;
    armed_ = true;
    last_ns_ = now_ns;
    return true;
  }

 private:
  const int64_t period_ns_;
  bool armed_ = false;
  int64_t last_ns_ = 0;
};

}  // namespace qov_client
}  // namespace tavrel
