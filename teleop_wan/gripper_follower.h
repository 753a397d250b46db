// The follower's site of remote gripper control without the network: it
// executes the leader's gripper commands through a single-slot mailbox,
// answers lifecycle requests (enable, disable, init) on a worker of its own,
// and reads the enabled gripper's states every 10 ms for publishing.
//
// Threads: the command worker, the lifecycle worker and the states
// publisher, started by Start and joined by Stop. The transport's threads
// only post into the mailbox and the request queue.
//
// Locks, never two at once: gripper_mutex_ serialises every call on the
// gripper (held across an enable, so no states are read meanwhile);
// cmd_mutex_ guards the mailbox and requests_mutex_ the request queue, and
// nothing else is called under them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tavrel/mox/data.h>

#include "teleop_wan/gripper_ports.h"
#include "teleop_wan/gripper_records.h"

namespace tavrel {
namespace qov_client {

// Tag of every text of remote gripper control.
inline constexpr const char* kGripperTag = "[tavrel::qov::GripperRemoteControl]";

// How long the leader waits for the reply to a lifecycle request, s.
inline constexpr double kEnableReplyTimeoutS = 20.0;
inline constexpr double kOtherReplyTimeoutS = 5.0;

// The leader's wait for the reply to a request of this type, s.
double LifecycleReplyTimeoutS(GripperRpcCmdType type);
// How long the follower may work on a request of this type, counted from
// its arrival: the leader's wait less a margin for the way back.
std::chrono::nanoseconds LifecycleWorkBudget(GripperRpcCmdType type);

// A command older than this (leader's wall clock against ours) is dropped, ms.
inline constexpr int64_t kStaleCommandMs = 500;
// Least time between the end of one gripper command and the next call, ms.
inline constexpr int64_t kCommandSpacingMs = 30;
// Consecutive failed readings of the gripper that trigger a re-enable.
inline constexpr int32_t kReadFailuresBeforeRecovery = 500;
// Requests waiting for the lifecycle worker; more are refused at once.
inline constexpr size_t kMaxQueuedRequests = 8;

struct GripperFollowerSettings {
  std::string local_sn;   // the follower robot's serial number, for texts
  std::string pair_name;  // leader + "-" + follower serial number, for the remote-enable warning
  bool verbose = false;   // log every executed command at debug level
  // Longest single wait of the command worker for a command.
  std::chrono::milliseconds idle_wait{200};
  // Pause of the states publisher between two readings.
  std::chrono::milliseconds states_period{10};
};

class GripperFollower {
 public:
  using StatesSink = std::function<void(const GripperRemoteControlStates&)>;
  using ReplySink = std::function<void(const GripperRpcReply&)>;
  // A steady-clock deadline that never comes.
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

  GripperFollower(std::unique_ptr<GripperDevice> gripper, std::unique_ptr<FollowerRobot> robot,
                  std::shared_ptr<const GripperClock> clock, GripperFollowerSettings settings);
  // Stop().
  virtual ~GripperFollower();
  GripperFollower(const GripperFollower&) = delete;
  GripperFollower& operator=(const GripperFollower&) = delete;

  // Starts the three threads; `publish` puts a states record on the
  // network and may throw (that record is lost). Once only.
  void Start(StatesSink publish);
  // Stops and joins the threads (a lifecycle request in progress finishes
  // its current step first), answers queued requests with a failure, then
  // stops an enabled gripper and leaves it enabled. Idempotent.
  void Stop();

  // From the transport's threads; neither blocks nor throws.
  // Keeps the newest command for the worker; an untaken one is replaced.
  void PostCommand(const GripperRemoteControlCmd& cmd) noexcept;
  // Queues a lifecycle request; `reply` is called once, from the lifecycle
  // worker (or at once when the request is refused).
  void PostRequest(const GripperRpcRequest& request, ReplySink reply) noexcept;

  // From the application.
  void EnableLocal(const std::string& gripper_name);
  mox::GripperStates states() const;  // std::logic_error when no gripper is enabled
  mox::GripperLimits params() const;  // likewise

  // What the threads run, one item at a time; tests drive them directly.
  std::optional<GripperRemoteControlCmd> TakeCommand();
  void ExecuteCmd(const GripperRemoteControlCmd& cmd);
  // Never throws; the work stops when `deadline_ns` (steady clock) passes.
  GripperRpcReply HandleRpcRequest(const GripperRpcRequest& request, int64_t deadline_ns);
  // One reading and its record handed to `publish`, without the pause.
  void PublishStatesOnce(const StatesSink& publish);

 private:
  struct QueuedRequest {
    GripperRpcRequest request;
    ReplySink reply;
    int64_t deadline_ns = 0;
  };

  void CmdWorkerLoop();
  void LifecycleLoop();
  void StatesPubLoop(const StatesSink& publish);
  void DoEnableLocal(const std::string& gripper_name, int64_t deadline_ns, bool remote);
  void EnsureLocalRobotOperational(int64_t deadline_ns, bool remote);
  bool IsGripperEnabled() const;
  void TryRecoverEnabledGripper();
  // Throws the out-of-time failure when `deadline_ns` has passed.
  void RequireTimeLeft(int64_t deadline_ns) const;
  GripperRpcReply Failure(const std::string& message) const;

  const GripperFollowerSettings settings_;
  const std::shared_ptr<const GripperClock> clock_;
  const std::unique_ptr<FollowerRobot> robot_;

  mutable std::mutex gripper_mutex_;
  const std::unique_ptr<GripperDevice> gripper_;  // every call under gripper_mutex_

  std::mutex cmd_mutex_;
  std::condition_variable cmd_cv_;
  std::optional<GripperRemoteControlCmd> pending_cmd_;  // written by PostCommand, taken by the worker

  std::mutex requests_mutex_;
  std::condition_variable requests_cv_;
  std::deque<QueuedRequest> requests_;  // written by PostRequest, taken by the lifecycle worker

  // Command worker only.
  std::optional<GripperRemoteControlCmd> last_cmd_;  // last command the gripper carried out
  std::optional<int64_t> last_cmd_time_ns_;
  // Stamp of the newest command carried out; older ones are dropped. Kept
  // across lifecycle requests, unlike last_cmd_.
  std::optional<int64_t> newest_cmd_stamp_ms_;
  // Set by lifecycle requests and recovery; the worker then forgets last_cmd_,
  // so the same command is carried out again after them.
  std::atomic<bool> forget_last_cmd_{false};

  // States publisher only.
  std::optional<int64_t> last_read_warn_ns_;
  int32_t read_failure_count_ = 0;

  // Set once by Stop; read by every loop without a lock.
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;  // one Stop at a time
  bool started_ = false;
  bool stopped_ = false;
  std::thread cmd_worker_thread_;
  std::thread lifecycle_thread_;
  std::thread states_pub_thread_;
};

}  // namespace qov_client
}  // namespace tavrel
