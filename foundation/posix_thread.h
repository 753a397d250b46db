// Thin wrappers over one POSIX thread with real-time settings and one named
// POSIX semaphore; the scheduler's timer and task threads stand on them.
// Every operation returns a ZelSt and writes its own console line on failure.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tavrel/base/status.h"

namespace tavrel {
namespace scheduler {

class PosixThread {
 public:
  struct Attr {
    std::string name;   // task name; also given to the OS (first 15 bytes)
    int32_t priority;   // 0: SCHED_OTHER; otherwise a SCHED_FIFO priority
    int32_t cpu;        // the one processor allowed, or -1 for any
  };

  PosixThread() : m_attr{std::string(), 0, -1} {}
  explicit PosixThread(const Attr& attr) : m_attr(attr) {}
  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;
  // Does not stop or join the thread; the owner ends and joins it first.
  virtual ~PosixThread();

  // Starts the thread, which applies priority, affinity and the memory lock to
  // itself before the body runs; returns once that set-up is done (the body may
  // already run). A thread whose set-up failed is joined here and 300000 is
  // returned. Refuses to start while a previous thread was not joined.
  ZelSt create(std::function<ZelSt()> body);
  static void* threadEntryWrapper(void* param);

  // Act on the calling thread.
  static ZelSt setPriority(int priority);
  static ZelSt setCpuAffinity(int cpu);
  static ZelSt lockStack();

  // Kept for completeness; the scheduler stops its threads cooperatively and
  // never cancels them.
  ZelSt cancel();
  // Joins the last created thread; 100000 at once when there is none to join.
  ZelSt join();
  ZelSt detach();

  // True from a successful create until join or detach (driving thread only).
  bool joinable() const { return m_joinable; }
  const Attr& attr() const { return m_attr; }

 protected:
  pthread_t m_thread{};     // written and read by the driving thread only
  bool m_joinable = false;  // written and read by the driving thread only
  Attr m_attr;              // set at construction, then read-only
  std::function<ZelSt()> m_body;  // moved in by create before the thread starts
};

// One named counting semaphore, created exclusively so that no other process
// or scheduler shares its count.
class Semaphore {
 public:
  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // Closes the semaphore and removes the name this object created.
  virtual ~Semaphore();

  // Creates the semaphore `name` with count 0; fails when the name exists.
  ZelSt init(const std::string& name);
  // Waits for one post; a signal does not end the wait.
  ZelSt wait();
  ZelSt post();
  // Takes every pending post without blocking; returns how many there were.
  int drain();
  // Current count (0 when not open).
  int value() const;

  bool isOpen() const { return m_handle != nullptr; }
  const std::string& name() const { return m_name; }

  // A name unique to this process and to each call: "/tavrel-<pid>-<n>-<label>",
  // with '/' in the label replaced and the whole kept within system limits.
  static std::string uniqueName(const std::string& label);

 private:
  void release();

  sem_t* m_handle = nullptr;  // set by init; posted by the timer thread, waited on by the task thread
  std::string m_name;         // written by init only
};

}  // namespace scheduler
}  // namespace tavrel
