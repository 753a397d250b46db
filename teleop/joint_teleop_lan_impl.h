// Implementation object of tavrel::qov::JointTeleopLAN. Internal: the tests
// and the benchmark reach the pairs and their steps through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/mox/data.h>
#include <tavrel/mox/scheduler.h>
#include <tavrel/qov/joint_teleop_lan.h>

#include "teleop/contained_cycle.h"
#include "teleop/enable_robot.h"
#include "teleop/joint_teleop_step.h"
#include "teleop/status_recorder.h"

namespace tavrel {
namespace qov {

class JointTeleopLAN::Impl {
 public:
  // Everything of one leader/follower pair; made once at construction and
  // never moved, so its atomics and lock stay where the task finds them.
  struct Pair {
    std::shared_ptr<mox::Robot> leader;
    std::shared_ptr<mox::Robot> follower;
    // The application sets it; the task reads it every cycle and clears it
    // when the velocity guard trips.
    std::atomic<bool> activated{false};
    // Set by SyncPose, cleared by Init and Stop; read by every pair's task.
    std::atomic<bool> pose_synced{false};

    // Soft limit and inertia shaping: the application replaces them under
    // the lock and bumps the version; the task only tries the lock and keeps
    // its last copy while the application holds it.
    std::mutex settings_mutex;
    qov_client::JointTeleopSettings settings;  // under settings_mutex
    std::atomic<uint64_t> settings_version{0};

    // The pair's task only (and the caller's thread while no task runs).
    qov_client::JointTeleopSettings settings_copy;
    uint64_t settings_seen = 0;
    std::unique_ptr<qov_client::JointTeleopStep> step;  // holds the held targets
    mox::RobotStates leader_states;    // one sample per robot and cycle, kept
    mox::RobotStates follower_states;
    qov_client::RateLimiter failure_log{1000000000};
    qov_client::RateLimiter guard_log{1000000000};
    qov_client::TeleopStatusRecorder recorder;  // read by Status
  };

  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& network_interface_whitelist);
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Init();
  void SyncPose(unsigned int idx, const std::vector<double>& sync_positions);
  void HomeAll();
  // Start is PrepareStart (checks, modes, stiffness) then StartTasks.
  void Start();
  void PrepareStart();
  void StartTasks();
  void Stop();

  // The body of pair idx's task; nothing leaves it.
  void StepTeleop(unsigned int idx) noexcept;

  // Throws the index error of `operation` unless idx is below the pair count.
  Pair& PairAt(unsigned int idx, const char* operation) const;
  // What pair idx's task reported: guard trips, soft-limit holds, failures.
  TeleopStatus Status(unsigned int idx) const;

  std::vector<std::unique_ptr<Pair>> robot_pairs;
  std::unique_ptr<mox::Scheduler> scheduler;
  // Written by the caller's thread, read by the tasks; a failing task clears both.
  std::atomic<bool> initialized{false};
  std::atomic<bool> started{false};
  // Waits of Init, SyncPose and HomeAll (tests shorten them).
  qov_client::EnableWaits waits;

 private:
  void StopTasks();
  void Fail(Pair& p, TeleopIssueCode code, const char* text) noexcept;
  void ReportGuard(Pair& p, const qov_client::JointStepReport& report) noexcept;

  bool tasks_running_ = false;  // caller's thread only
};

}  // namespace qov
}  // namespace tavrel
