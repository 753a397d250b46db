// A real-time priority for the threads a DDS participant starts.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace tavrel {
namespace middleware2 {

// Raises the calling thread to a low real-time priority while participants
// are made, so their receive threads (which inherit the creator's policy)
// take in what arrives ahead of normal work on a loaded machine, before their
// sockets overflow; Restore() (or the destructor, should a later step throw)
// gives the caller its own back. A caller already real-time passes its own
// on; without the right to one, nothing changes.
class RealtimeWhileMade {
 public:
  explicit RealtimeWhileMade(int priority) {
    sched_param current{};
    if (pthread_getschedparam(pthread_self(), &policy_, &current) != 0) return;
    priority_ = current.sched_priority;
    if (policy_ == SCHED_FIFO || policy_ == SCHED_RR) return;
    sched_param raised{};
    raised.sched_priority = priority;
    raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &raised) == 0;
    refused_ = !raised_;
  }
  ~RealtimeWhileMade() { Restore(); }
  RealtimeWhileMade(const RealtimeWhileMade&) = delete;
  RealtimeWhileMade& operator=(const RealtimeWhileMade&) = delete;

  // True when the thread was at normal priority and had no right to raise it.
  bool refused() const { return refused_; }

  void Restore() {
    if (!raised_) return;
    sched_param previous{};
    previous.sched_priority = priority_;
    pthread_setschedparam(pthread_self(), policy_, &previous);
    raised_ = false;
  }

 private:
  int policy_ = 0;
  int priority_ = 0;
  bool raised_ = false;
  bool refused_ = false;
};

}  // namespace middleware2
}  // namespace tavrel
