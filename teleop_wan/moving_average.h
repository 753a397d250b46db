// Mean of the last N samples, kept as a ring with a running sum so one
// sample costs constant work. Every operation takes the object's mutex: the
// control step pushes and resets, status queries read.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

namespace tavrel {
namespace qov {

template <class T, std::size_t N>
class MovingAverage {
  static_assert(N > 0, "a moving average needs a window");

 public:
  MovingAverage() = default;
  virtual ~MovingAverage() = default;
  MovingAverage(const MovingAverage&) = delete;
  MovingAverage& operator=(const MovingAverage&) = delete;

  // Adds a sample; once N are held it replaces the oldest.
  void Push(T sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == N) {
      sum_ -= buffer_[index_];
    } else {
      ++count_;
    }
    buffer_[index_] = sample;
    sum_ += sample;
    index_ = (index_ + 1) % N;
  }

  // 0.0 without samples.
  double Mean() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return MeanLocked();
  }

  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  // Count and mean read under one lock.
  std::size_t Snapshot(double& mean) const {
    std::lock_guard<std::mutex> lock(mutex_);
    mean = MeanLocked();
    return count_;
  }

  // Forgets every sample (the stored values stay, unreachable).
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    sum_ = T{};
    index_ = 0;
    count_ = 0;
  }

 private:
  double MeanLocked() const {
    return count_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(count_);
  }

  std::array<T, N> buffer_{};
  std::size_t index_ = 0;
  std::size_t count_ = 0;
  T sum_{};
  mutable std::mutex mutex_;
};

}  // namespace qov
}  // namespace tavrel
