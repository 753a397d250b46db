// Relative pause that survives signals: an interrupted nanosleep resumes with
// the time that was left.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace tavrel {
namespace middleware2 {

inline void PauseMs(uint32_t ms) {
  if (ms == 0) return;
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace middleware2
}  // namespace tavrel
