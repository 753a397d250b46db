// A stop asked for from another thread while Init prepares a facade's robot
// pairs. Init holds the lock from its start to its end, letting it go only
// while it waits; Stop counts its request, wakes those waits and then takes
// the lock. So Stop's robot requests never run beside Init's, and Init, which
// looks at the counts before each of its own requests, sends none after a
// stop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <tavrel/qov/data.h>

namespace tavrel {
namespace qov_client {

class InitStop {
 public:
  static constexpr unsigned int kPairs = qov::kMaxRobotPairsNum;

  // One Init over the pairs whose bits are set in `pairs`, on the Init's
  // thread; the lock is held as long as the run lives.
  class Run {
   public:
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // True once a stop was asked for one of the run's pairs after Begin.
    bool stop_asked() const;
    // Sleeps up to `period` with the lock let go; false, as soon as it is
    // so, when a stop was asked for.
    bool Pause(std::chrono::milliseconds period);

   private:
    friend class InitStop;
    Run(InitStop& gate, uint32_t pairs);

    InitStop& gate_;
    const uint32_t pairs_;
    std::array<uint64_t, kPairs> seen_{};  // the pairs' stop counts at Begin
    std::unique_lock<std::mutex> lock_;
  };

  // A stop of some pairs, on the stopping thread: keeps Init's next steps
  // out while the caller stops the pairs' robots, and when it ends, waits
  // until the Init it ended has left (so that Init's log levels are undone
  // before Stop says it stopped).
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Whether an Init over `pair` was under way, and ends with this stop.
    bool ended_init(unsigned int pair) const { return (ended_ >> pair & 1u) != 0; }

   private:
    friend class InitStop;
    Hold(InitStop& gate, uint32_t pairs);

    InitStop& gate_;
    uint32_t ended_ = 0;
    std::unique_lock<std::mutex> lock_;
  };

  // Starts an Init over `pairs`. A stop asked for before it does not end it:
  // only the stops that come after Begin count.
  Run Begin(uint32_t pairs);

  // Any thread: ends the Init over any of `pairs` before its next robot
  // request and returns once none of its steps is under way.
  Hold Ask(uint32_t pairs);

 private:
  std::mutex mutex_;  // held by a running Init except in its waits, and by a Hold
  // Init's waits, which Ask ends, and a Hold's wait for the Init it ended.
  std::condition_variable wake_;
  // Makes of a Begin and an Ask at once one the first: either the run counts
  // the stop as before it, or the stop ends the run. Never held long.
  std::mutex marks_mutex_;
  // Per pair, the stops asked for so far: written by Ask, read by the runs.
  std::array<std::atomic<uint64_t>, kPairs> stops_{};
  // The pairs of the runs alive: written under marks_mutex_ by the runs, read by Ask and Hold.
  std::atomic<uint32_t> running_{0};
};

}  // namespace qov_client
}  // namespace tavrel
