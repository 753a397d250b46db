// A few doubles that one thread publishes and any other reads without ever
// making the publisher wait: a sequence lock. The publisher never blocks or
// allocates, so a 1 ms cycle can publish every time; a reader that meets a
// publication in progress reads again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace tavrel {
namespace qov_client {

template <std::size_t N>
class SeqSnapshot {
 public:
  // One publisher at a time: callers on different threads order their
  // publications themselves (one hands over to the other).
  // The values are stored with release and loaded with acquire (no fences,
  // which the thread sanitizer cannot follow): a reader that sees any new
  // value also sees the odd sequence written before it, and reads again.
  void Publish(const std::array<double, N>& values) noexcept {
    const uint64_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);  // odd: being written
    for (std::size_t i = 0; i < N; ++i) values_[i].store(values[i], std::memory_order_release);
    seq_.store(seq + 2, std::memory_order_release);
  }

  // The values of the last whole publication; false while there was none.
  bool Read(std::array<double, N>& out) const noexcept {
    for (;;) {
      const uint64_t before = seq_.load(std::memory_order_acquire);
      if (before == 0) return false;
      if ((before & 1u) == 0u) {
        for (std::size_t i = 0; i < N; ++i) out[i] = values_[i].load(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == before) return true;
      }
      std::this_thread::yield();
    }
  }

 private:
  std::atomic<uint64_t> seq_{0};  // 0: never published; odd: a publication in progress
  std::array<std::atomic<double>, N> values_{};
};

}  // namespace qov_client
}  // namespace tavrel
