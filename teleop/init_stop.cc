#include "teleop/init_stop.h"

namespace tavrel {
namespace qov_client {

namespace {

bool Has(uint32_t pairs, unsigned int pair) { return (pairs >> pair & 1u) != 0; }

}  // namespace

InitStop::Run::Run(InitStop& gate, uint32_t pairs) : gate_(gate), pairs_(pairs), lock_(gate.mutex_) {
  const std::lock_guard<std::mutex> marks(gate_.marks_mutex_);
  gate_.running_.fetch_or(pairs_);
  for (unsigned int i = 0; i < kPairs; ++i) seen_[i] = gate_.stops_[i].load();
}

InitStop::Run::~Run() {
  {
    const std::lock_guard<std::mutex> marks(gate_.marks_mutex_);
    gate_.running_.fetch_and(~pairs_);
  }
  gate_.wake_.notify_all();
}

bool InitStop::Run::stop_asked() const {
  for (unsigned int i = 0; i < kPairs; ++i) {
    if (Has(pairs_, i) && gate_.stops_[i].load() != seen_[i]) return true;
  }
  return false;
}

bool InitStop::Run::Pause(std::chrono::milliseconds period) {
  return !gate_.wake_.wait_for(lock_, period, [this] { return stop_asked(); });
}

InitStop::Hold::Hold(InitStop& gate, uint32_t pairs) : gate_(gate) {
  {
    const std::lock_guard<std::mutex> marks(gate_.marks_mutex_);
    for (unsigned int i = 0; i < kPairs; ++i) {
      if (Has(pairs, i)) gate_.stops_[i].fetch_add(1);
    }
    ended_ = gate_.running_.load() & pairs;
  }
  lock_ = std::unique_lock<std::mutex>(gate_.mutex_);
  // Under the lock: a run that has just found no stop is already waiting.
  gate_.wake_.notify_all();
}

InitStop::Hold::~Hold() {
  // The Init ended sees the stop as soon as it has the lock, and leaves.
  gate_.wake_.wait(lock_, [this] { return (gate_.running_.load() & ended_) == 0; });
}

InitStop::Run InitStop::Begin(uint32_t pairs) { return Run(*this, pairs); }

InitStop::Hold InitStop::Ask(uint32_t pairs) { return Hold(*this, pairs); }

}  // namespace qov_client
}  // namespace tavrel
