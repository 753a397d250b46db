/*
 * Tests PosixThread's static priority and affinity setters, its create, join and cancel life
 * cycle, and the named Semaphore. Setter tests run on a throwaway std::thread so the test thread
 * keeps its policy and CPU set; create tests read the settings from inside the body to show they
 * held before it ran. Logged text is taken through CoutCapture and matched by substring, since
 * lines carry a prefix.
 */
#include "foundation/posix_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "common/text.h"
#include "common/threads.h"

namespace {

using tavrel::scheduler::PosixThread;
using tavrel::scheduler::Semaphore;
using tavrel::test::Contains;
using tavrel::test::CoutCapture;

// Runs `fn` on a fresh std::thread so that the test thread's own scheduling
// stays untouched.
template <typename Fn>
void OnHelperThread(Fn fn) {
  // Joined before returning, so every expectation of the case has run when the call ends.
  std::thread t(fn);
  t.join();
}

TEST(PosixThread, PriorityPicksPolicyOrRefuses) {
  const int lo = sched_get_priority_min(SCHED_FIFO);
  const int hi = sched_get_priority_max(SCHED_FIFO);
  struct Case {
    int priority;
    int code;
    int policy;
    std::string logged;
  };
  // Priority 0 selects SCHED_OTHER and any value from the SCHED_FIFO minimum to its maximum
  // selects SCHED_FIFO; 100 and -5 fit neither and are refused with 300000 and a log line, so
  // their policy is not checked.
  const std::vector<Case> cases = {
      {0, 100000, SCHED_OTHER, ""},
      {lo, 100000, SCHED_FIFO, ""},
      {hi, 100000, SCHED_FIFO, ""},
      {100, 300000, -1, "[tavrel::Scheduler] Priority 100 is not suppoted by SCHED_FIFO nor SCHED_OTHER"},
      {-5, 300000, -1, "[tavrel::Scheduler] Priority -5 is not suppoted by SCHED_FIFO nor SCHED_OTHER"},
  };
  for (const Case& c : cases) {
    OnHelperThread([&] {
      CoutCapture capture;
      EXPECT_EQ(PosixThread::setPriority(c.priority).code, c.code) << c.priority;
      if (c.policy >= 0) {
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        EXPECT_EQ(policy, c.policy) << c.priority;
        EXPECT_EQ(param.sched_priority, c.priority);
      }
      // An accepted priority must log nothing at all.
      if (c.logged.empty()) {
        EXPECT_EQ(capture.text(), "");
      } else {
        EXPECT_TRUE(Contains(capture.text(), c.logged + "\n")) << capture.text();
      }
    });
  }
}

TEST(PosixThread, AffinityAcceptsOneExistingProcessor) {
  const long ncpu = sysconf(_SC_NPROCESSORS_CONF);
  struct Case {
    int cpu;
    int code;
    std::string logged;
  };
  // -1 is accepted and leaves the CPU set untouched; -2 is refused with its own message, while
  // 1024 and ncpu, one past the last processor, fail in the affinity call with the EINVAL text.
  const std::vector<Case> cases = {
      {-1, 100000, ""},
      {static_cast<int>(ncpu) - 1, 100000, ""},
      {-2, 300000, "[tavrel::Scheduler] Invalid CPU number: -2\n"},
      {1024, 300000, "[tavrel::Scheduler] Failed to set pthread CPU affinity: Invalid argument\n"},
      {static_cast<int>(ncpu), 300000, "[tavrel::Scheduler] Failed to set pthread CPU affinity: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    OnHelperThread([&] {
      cpu_set_t before;
      pthread_getaffinity_np(pthread_self(), sizeof(before), &before);
      CoutCapture capture;
      EXPECT_EQ(PosixThread::setCpuAffinity(c.cpu).code, c.code) << c.cpu;
      cpu_set_t after;
      pthread_getaffinity_np(pthread_self(), sizeof(after), &after);
      // A refused call must leave the set as it was; an accepted one narrows it to exactly that
      // processor.
      if (c.cpu == -1 || c.code != 100000) {
        EXPECT_TRUE(CPU_EQUAL(&before, &after)) << c.cpu;
      } else {
        EXPECT_EQ(CPU_COUNT(&after), 1);
        EXPECT_TRUE(CPU_ISSET(c.cpu, &after));
      }
      if (c.logged.empty()) {
        EXPECT_EQ(capture.text(), "");
      } else {
        EXPECT_TRUE(Contains(capture.text(), c.logged)) << capture.text();
      }
    });
  }
}

// Only passes an Attr to the PosixThread constructor so the tests can build threads directly.
class TestThread : public PosixThread {
 public:
  explicit TestThread(const Attr& attr) : PosixThread(attr) {}
};

TEST(PosixThread, CreateAppliesSettingsBeforeTheBodyAndNamesTheThread) {
  // Attr is name, priority, CPU: SCHED_FIFO priority 10, pinned to processor 2.
  TestThread t({"rt-probe", 10, 2});
  std::atomic<int> policy{-1};
  std::atomic<int> priority{-1};
  std::atomic<int> cpus{-1};
  std::atomic<bool> on_cpu2{false};
  std::string thread_name;
  // The body only records what it sees; thread_name is a plain string, read after join, which
  // orders its write before the read.
  ASSERT_EQ(t.create([&] {
              int p = -1;
              sched_param param{};
              pthread_getschedparam(pthread_self(), &p, &param);
              cpu_set_t set;
              pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
              char name[32] = {};
              pthread_getname_np(pthread_self(), name, sizeof(name));
              thread_name = name;
              cpus = CPU_COUNT(&set);
              on_cpu2 = CPU_ISSET(2, &set);
              priority = param.sched_priority;
              policy = p;
              return _MakeZelState(kZelOk);
            }).code,
            100000);
  ASSERT_EQ(t.join().code, 100000);
  EXPECT_EQ(policy.load(), SCHED_FIFO);
  EXPECT_EQ(priority.load(), 10);
  EXPECT_EQ(cpus.load(), 1);
  EXPECT_TRUE(on_cpu2.load());
  EXPECT_EQ(thread_name, "rt-probe");
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.join().code, 100000) << "joining twice is harmless";
}

TEST(PosixThread, CreateRefusesEmptyBodyAndFailedSetUpLeavesNoThread) {
  {
    // A null body is refused before any thread starts, so nothing is left to join.
    TestThread t({"empty", 0, -1});
    CoutCapture capture;
    EXPECT_EQ(t.create(nullptr).code, 300000);
    EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] User thread entry is nullptr\n"));
    EXPECT_FALSE(t.joinable());
  }
  struct Case {
    const char* name;
    int priority;
    int cpu;
    const char* specific;
    const char* general;
  };
  // Each bad setting logs a specific line and then a general one naming a likely cause; the body
  // must not run and no thread may outlive the failed create.
  const std::vector<Case> cases = {
      {"badcpu", 0, 1024, "Failed to set pthread CPU affinity",
       "[tavrel::Scheduler] Failed to set CPU affinity: the specified core does not exist\n"},
      {"badprio", 150, -1, "Priority 150 is not suppoted",
       "[tavrel::Scheduler] Failed to set thread priority: root privilege is required\n"},
  };
  for (const Case& c : cases) {
    // Counted before the thread object exists, so a thread left behind would show as one more;
    // ThreadCount skips exited threads still listed.
    const int threads_before = tavrel::test::ThreadCount();
    TestThread t(PosixThread::Attr{c.name, c.priority, c.cpu});
    std::atomic<bool> body_ran{false};
    CoutCapture capture;
    EXPECT_EQ(t.create([&] {
                body_ran = true;
                return _MakeZelState(kZelOk);
              }).code,
              300000);
    const std::string out = capture.text();
    const size_t specific = out.find(c.specific);
    const size_t general = out.find(c.general);
    EXPECT_NE(specific, std::string::npos) << out;
    EXPECT_NE(general, std::string::npos) << out;
    EXPECT_LT(specific, general) << "specific line comes first";
    EXPECT_FALSE(body_ran.load());
    EXPECT_FALSE(t.joinable()) << "the failed thread is joined";
    EXPECT_EQ(tavrel::test::ThreadCount(), threads_before);
  }
}

TEST(PosixThread, CreateRefusesWhilePreviousThreadUnjoined) {
  TestThread t({"twice", 0, -1});
  // The body ends at once but the thread stays unjoined, so the second create is refused and names
  // the thread.
  ASSERT_EQ(t.create([] { return _MakeZelState(kZelOk); }).code, 100000);
  CoutCapture capture;
  EXPECT_EQ(t.create([] { return _MakeZelState(kZelOk); }).code, 300000);
  EXPECT_TRUE(Contains(capture.text(), "[tavrel::Scheduler] Task thread [twice] is still to be joined\n"));
  EXPECT_EQ(t.cancel().code, 100000) << "cancel of an ended, unjoined thread";
  EXPECT_EQ(t.join().code, 100000);
}

TEST(Semaphore, UniqueNamesAreExclusiveAndPostsWakeWaiters) {
  // The label is placed after "/tavrel-<pid>-" and more text, with its slash turned into an
  // underscore; two calls with the same label give different names.
  const std::string name = Semaphore::uniqueName("Step/Teleop[0]");
  EXPECT_EQ(name.rfind("/tavrel-" + std::to_string(getpid()) + "-", 0), 0u) << name;
  EXPECT_TRUE(Contains(name, "-Step_Teleop[0]"));
  EXPECT_NE(Semaphore::uniqueName("x"), Semaphore::uniqueName("x"));

  Semaphore a;
  ASSERT_EQ(a.init(name).code, 100000);
  {
    Semaphore b;
    CoutCapture capture;
    // a already owns the name, so b's init is refused and b holds nothing.
    EXPECT_EQ(b.init(name).code, 300000) << "another owner of the same name is refused";
    EXPECT_TRUE(Contains(capture.text(), "Semaphore " + name + " already exists\n")) << capture.text();
  }  // b never opened the name, so it must not remove it
  std::atomic<bool> woke{false};
  // The waiter blocks until the post below; joining first makes woke safe to read.
  std::thread waiter([&] {
    EXPECT_EQ(a.wait().code, 100000);
    woke = true;
  });
  EXPECT_EQ(a.post().code, 100000);
  waiter.join();
  EXPECT_TRUE(woke.load());

  // Three posts with no waiter leave value 3; drain takes all of them and returns how many.
  for (int i = 0; i < 3; ++i) a.post();
  EXPECT_EQ(a.value(), 3);
  EXPECT_EQ(a.drain(), 3);
  EXPECT_EQ(a.value(), 0);
}

void IgnoreSignal(int) {}

TEST(Semaphore, SignalDoesNotEndAWait) {
  struct sigaction sa {};
  sa.sa_handler = IgnoreSignal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART each signal makes the blocked sem_wait return EINTR; wait must retry, so
  // code stays 0 until the post.
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  Semaphore s;
  ASSERT_EQ(s.init(Semaphore::uniqueName("sig")).code, 100000);
  std::atomic<int> code{0};
  std::thread waiter([&] { code = s.wait().code; });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pthread_kill(waiter.native_handle(), SIGUSR2);
  }
  EXPECT_EQ(code.load(), 0) << "still waiting after the signals";
  s.post();
  waiter.join();
  EXPECT_EQ(code.load(), 100000);
  sigaction(SIGUSR2, &old, nullptr);
}

// A default Semaphore has an empty name and nothing open; wait and post each fail and log their
// own line with the empty name in brackets.
TEST(Semaphore, UnopenedFailsInOrderAndRemovedNameIsReported) {
  Semaphore closed;
  {
    CoutCapture capture;
    EXPECT_EQ(closed.wait().code, 300000);
    EXPECT_EQ(closed.post().code, 300000);
    EXPECT_TRUE(Contains(capture.text(), "sem_wait() failed: semaphore [] is not open\n"));
    EXPECT_TRUE(Contains(capture.text(), "sem_post() failed: semaphore [] is not open\n"));
  }
  // Opened before the inner block so it also takes what the destructor logs.
  CoutCapture capture;
  {
    Semaphore s;
    ASSERT_EQ(s.init(Semaphore::uniqueName("gone")).code, 100000);
    // Removing the name first makes the destructor's own sem_unlink fail with ENOENT, which it
    // logs.
    ASSERT_EQ(sem_unlink(s.name().c_str()), 0);
  }
  EXPECT_TRUE(Contains(capture.text(), "sem_unlink() failed: No such file or directory\n")) << capture.text();
}

}  // namespace
