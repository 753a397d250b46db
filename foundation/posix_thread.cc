/*
 * Implements a thread wrapper and a named-semaphore wrapper over POSIX calls. create stores the
 * body, starts a pthread on threadEntryWrapper and hands it an EntryParams that lives on create's
 * stack. The new thread names itself, then applies its own priority, CPU affinity and memory lock,
 * and reports the outcome through that record. create blocks until the report arrives, and the
 * body runs only after a successful set-up. Semaphore creates its name exclusively with count 0,
 * and release closes the handle and removes the name again.
 */
#include "foundation/posix_thread.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "tavrel/base/log.h"

namespace tavrel {
namespace scheduler {

namespace log = tavrel::base::log;

namespace {

// Hand-over record between create() and the new thread; lives in create()'s
// frame. The new thread writes result and error, then marks it ready under the
// mutex; it does not touch the record afterwards. (A mutex rather than a
// promise: the record may vanish the moment the creator sees it ready, and
// unlocking a mutex is the one hand-over that is safe against that.)
struct EntryParams {
  // The object whose Attr and m_body the new thread uses; create sets it before the thread starts.
  PosixThread* thread;
  // Preset to success by create; the new thread overwrites it only when set-up fails.
  ZelSt result;
  // Filled by the new thread and logged by the creator, so the message comes from the thread that
  // called create.
  std::string error;
  std::mutex mutex;
  std::condition_variable cv;
  // Predicate for cv, so a notify sent before the creator starts waiting is not lost and a
  // spurious wake-up does not end the wait.
  bool ready = false;

  // Notifies while still holding the lock. The waiter cannot leave WaitReady, and so cannot
  // destroy the record, until that lock is released.
  void MarkReady() {
    std::lock_guard<std::mutex> lock(mutex);
    ready = true;
    cv.notify_one();
  }
  void WaitReady() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return ready; });
  }
};

}  // namespace

PosixThread::~PosixThread() = default;

ZelSt PosixThread::create(std::function<ZelSt()> body) {
  if (!body) {
    log::error("[tavrel::Scheduler] User thread entry is nullptr");
    return _MakeZelState(kZelFault);
  }
  if (m_joinable) {
    // Overwriting the handle would leak the previous thread.
    log::error("[tavrel::Scheduler] Task thread [{}] is still to be joined", m_attr.name);
    return _MakeZelState(kZelFault);
  }
  // Must be stored before pthread_create, because the new thread reads the body through self and
  // not through params.
  m_body = std::move(body);
  EntryParams params;
  params.thread = this;
  params.result = _MakeZelState(kZelOk);
  // Handing over a stack address works only because create does not return before WaitReady.
  // pthread_create returns an error number rather than setting errno; on failure no thread exists
  // and m_joinable stays false.
  if (pthread_create(&m_thread, nullptr, &PosixThread::threadEntryWrapper, &params) != 0) {
    log::error("[tavrel::Scheduler] Failed to create task thread");
    return _MakeZelState(kZelFault);
  }
  // Set before waiting so that the join() on the failure path below actually joins; join returns
  // at once when m_joinable is false.
  m_joinable = true;
  params.WaitReady();
  if (_ZelIsOk(params.result)) return _MakeZelState(kZelOk);
  log::error(params.error);
  // The thread ends right after reporting; join it so nothing is left behind.
  join();
  return _MakeZelState(kZelFault);
}

// Has the static void* signature that pthread_create requires; the real object arrives through the
// EntryParams record.
void* PosixThread::threadEntryWrapper(void* param) {
  if (param == nullptr) {
    log::error("[tavrel::Scheduler] threadEntryWrapper: <param> is nullptr");
    return nullptr;
  }
  EntryParams* params = static_cast<EntryParams*>(param);
  PosixThread* self = params->thread;
  if (self == nullptr) {
    log::error("[tavrel::Scheduler] threadEntryWrapper: <paramsPtr> is nullptr");
    return nullptr;
  }
  if (!self->m_attr.name.empty()) {
    // On Linux a thread name is limited to 16 bytes including the terminator, so only the first 15
    // characters are passed.
    pthread_setname_np(pthread_self(), self->m_attr.name.substr(0, 15).c_str());
  }
  const char* failure = nullptr;
  // The steps run in order: priority, then affinity, then memory lock. The first one that fails
  // skips the rest, and its message is what create logs.
  if (!_ZelIsOk(setPriority(self->m_attr.priority))) {
    failure = "[tavrel::Scheduler] Failed to set thread priority: root privilege is required";
  } else if (!_ZelIsOk(setCpuAffinity(self->m_attr.cpu))) {
    failure = "[tavrel::Scheduler] Failed to set CPU affinity: the specified core does not exist";
  } else if (!_ZelIsOk(lockStack())) {
    failure = "[tavrel::Scheduler] Failed to lock stack";
  }
  if (failure != nullptr) {
    params->result = _MakeZelState(kZelFault);
    params->error = failure;
    params->MarkReady();
    return nullptr;
  }
  // Success path: result keeps the success value that create preset, and the creator is released
  // before the body starts.
  params->MarkReady();
  // params is gone from here on; the body reaches its object through self.
  (void)self->m_body();
  return nullptr;
}

// 0 selects SCHED_OTHER, whose static priority must be 0; any value inside the SCHED_FIFO range
// selects FIFO. On Linux that range is 1 to 99, so 50 gives FIFO at 50 and -3 is rejected.
ZelSt PosixThread::setPriority(int priority) {
  int policy = SCHED_OTHER;
  if (priority == 0) {
    policy = SCHED_OTHER;
  } else if (priority <= sched_get_priority_max(SCHED_FIFO) && priority >= sched_get_priority_min(SCHED_FIFO)) {
    policy = SCHED_FIFO;
  } else {
    log::error("[tavrel::Scheduler] Priority {} is not suppoted by SCHED_FIFO nor SCHED_OTHER", priority);
    return _MakeZelState(kZelFault);
  }
  sched_param param{};
  param.sched_priority = priority;
  // pthread functions return the error number instead of setting errno, so strerror is given rc.
  const int rc = pthread_setschedparam(pthread_self(), policy, &param);
  if (rc != 0) {
    log::error("[tavrel::Scheduler] Failed to set pthread sched param: {}", std::string(strerror(rc)));
    return _MakeZelState(kZelFault);
  }
  return _MakeZelState(kZelOk);
}

ZelSt PosixThread::setCpuAffinity(int cpu) {
  // -1 leaves the affinity mask inherited from the creating thread untouched.
  if (cpu == -1) return _MakeZelState(kZelOk);
  if (cpu < -1) {
    log::error("[tavrel::Scheduler] Invalid CPU number: {}", cpu);
    return _MakeZelState(kZelFault);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  // The mask holds exactly one CPU, so the thread is pinned to that processor alone.
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (rc != 0) {
    log::error("[tavrel::Scheduler] Failed to set pthread CPU affinity: {}", std::string(strerror(rc)));
    return _MakeZelState(kZelFault);
  }
  return _MakeZelState(kZelOk);
}

ZelSt PosixThread::lockStack() {
  // mlockall applies to the whole process, current and future pages of every thread, not only this
  // thread's stack.
  if (mlockall(MCL_CURRENT | MCL_FUTURE) == -1) {
    log::error("[tavrel::Scheduler] Failed to lock memory: {}", std::string(strerror(errno)));
    return _MakeZelState(kZelFault);
  }
  return _MakeZelState(kZelOk);
}

// Reports success even when pthread_cancel fails and only warns. m_joinable is left unchanged, so
// a cancelled thread must still be joined.
ZelSt PosixThread::cancel() {
  if (!m_joinable) return _MakeZelState(kZelOk);
  const int rc = pthread_cancel(m_thread);
  if (rc != 0) log::warn("[tavrel::Scheduler] Failed to cancel pthread: {}", std::string(strerror(rc)));
  return _MakeZelState(kZelOk);
}

// m_joinable is cleared only after a successful join, so a failed join can be retried.
ZelSt PosixThread::join() {
  if (!m_joinable) return _MakeZelState(kZelOk);
  const int rc = pthread_join(m_thread, nullptr);
  if (rc != 0) {
    log::error("[tavrel::Scheduler] Failed to join pthread: {}", std::string(strerror(rc)));
    return _MakeZelState(kZelFault);
  }
  m_joinable = false;
  return _MakeZelState(kZelOk);
}

// As with join, the handle counts as given up only once pthread_detach succeeds.
ZelSt PosixThread::detach() {
  if (!m_joinable) return _MakeZelState(kZelOk);
  const int rc = pthread_detach(m_thread);
  if (rc != 0) {
    log::error("[tavrel::Scheduler] Failed to detach pthread: {}", std::string(strerror(rc)));
    return _MakeZelState(kZelFault);
  }
  m_joinable = false;
  return _MakeZelState(kZelOk);
}

Semaphore::~Semaphore() { release(); }

// Closes this handle first, then removes the name, so a later init with the same name can pass
// O_EXCL. Handles opened elsewhere stay usable until they are closed.
void Semaphore::release() {
  if (m_handle == nullptr) return;  // never opened: the name, if any, is not ours
  if (sem_close(m_handle) != 0) log::error("sem_close() failed: {}", std::string(strerror(errno)));
  m_handle = nullptr;
  if (sem_unlink(m_name.c_str()) != 0) log::error("sem_unlink() failed: {}", std::string(strerror(errno)));
}

// Releases any earlier semaphore first. m_name is set before sem_open so that later error messages
// name it even when the open fails. O_EXCL makes an existing name an error (EEXIST), and count 0
// makes the first wait block until a post.
ZelSt Semaphore::init(const std::string& name) {
  release();
  m_name = name;
  sem_t* handle = sem_open(name.c_str(), O_CREAT | O_EXCL, 0644, 0);
  if (handle == SEM_FAILED) {
    if (errno == EEXIST) {
      log::error("[tavrel::Scheduler] Semaphore {} already exists", name);
    } else {
      log::error("[tavrel::Scheduler] Failed to open semaphore: root privilege is required");
    }
    return _MakeZelState(kZelFault);
  }
  m_handle = handle;
  return _MakeZelState(kZelOk);
}

ZelSt Semaphore::wait() {
  if (m_handle == nullptr) {
    log::error("sem_wait() failed: semaphore [{}] is not open", m_name);
    return _MakeZelState(kZelFault);
  }
  while (sem_wait(m_handle) != 0) {
    if (errno == EINTR) continue;  // a signal must not end the task
    log::error("sem_wait() failed: {}", std::string(strerror(errno)));
    return _MakeZelState(kZelFault);
  }
  return _MakeZelState(kZelOk);
}

ZelSt Semaphore::post() {
  if (m_handle == nullptr) {
    log::error("sem_post() failed: semaphore [{}] is not open", m_name);
    return _MakeZelState(kZelFault);
  }
  if (sem_post(m_handle) != 0) {
    log::error("sem_post() failed: {}", std::string(strerror(errno)));
    return _MakeZelState(kZelFault);
  }
  return _MakeZelState(kZelOk);
}

// sem_trywait fails with EAGAIN once the count reaches 0, which ends the loop, while EINTR
// retries. With a count of 3 this returns 3 and leaves the count at 0.
int Semaphore::drain() {
  if (m_handle == nullptr) return 0;
  int drained = 0;
  for (;;) {
    if (sem_trywait(m_handle) == 0) {
      ++drained;
    } else if (errno != EINTR) {
      break;
    }
  }
  return drained;
}

int Semaphore::value() const {
  if (m_handle == nullptr) return 0;
  int v = 0;
  sem_getvalue(m_handle, &v);
  return v;
}

// The pid separates processes and the atomic counter separates concurrent calls within one
// process. POSIX semaphore names must begin with '/' and contain no other '/', and a '\0' would
// cut the name short at c_str(). With pid 1234 and label "arm/left", the first call gives
// "/tavrel-1234-0-arm_left".
std::string Semaphore::uniqueName(const std::string& label) {
  static std::atomic<uint64_t> sequence{0};
  std::string clean = label;
  for (char& c : clean) {
    if (c == '/' || c == '\0') c = '_';
  }
  // NAME_MAX minus the "sem." prefix the system adds, with room for the rest.
  if (clean.size() > 160) clean.resize(160);
  return "/tavrel-" + std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(sequence.fetch_add(1)) +
         "-" + clean;
}

}  // namespace scheduler
}  // namespace tavrel
