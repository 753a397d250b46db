// A stop asked for by SIGINT or SIGTERM. The run looks before every step
// that enables, zeroes, starts or engages anything, and at every wait; while
// Init runs, a second thread looks and has the library stop it.
#pragma once

#include <signal.h>
#include <string.h>

#include <atomic>
#include <cstdio>

namespace tavrel {
namespace demo {

// The signal's number, 0 while none came. Set by the signal handler only.
inline std::atomic<int> g_stop_signal{0};

struct Interrupted {};

// Says once, when the stop is first noticed, that nothing more will start.
inline void TellStop() {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  const char* name = sigabbrev_np(g_stop_signal.load());
  std::fprintf(stderr, "tavrel_demo: stopped by SIG%s: nothing more is started, a started pair is stopped\n",
               name != nullptr ? name : "?");
}

inline void ThrowIfStopAsked() {
  if (g_stop_signal.load() == 0) return;
  TellStop();
  throw Interrupted{};
}

}  // namespace demo
}  // namespace tavrel
