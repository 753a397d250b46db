// Implementation object of tavrel::qov::DeviceTeleopLan. Internal: the tests
// and the benchmark reach the tasks' steps and their records through it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tavrel/mox/data.h>
#include <tavrel/mox/scheduler.h>
#include <tavrel/qov/device_teleop_lan.h>

#include "teleop/contained_cycle.h"
#include "teleop/enable_robot.h"
#include "teleop/status_recorder.h"

namespace tavrel {
namespace qov {

class DeviceTeleopLan::Impl {
 public:
  Impl(const std::vector<std::string>& robot_sn_vec, const std::vector<std::string>& network_interface_whitelist);
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Init(ZeroFTSensor zero_ft_sensor);
  // Start is PrepareStart (checks, modes, stiffness, records) then StartTasks.
  void Start(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds);
  void PrepareStart(const std::vector<std::shared_ptr<MotionControlCmds>>& cmds);
  void StartTasks();
  void Stop();

  // The body of robot idx's task; nothing leaves it.
  void StepTeleop(unsigned int idx) noexcept;

  // Throws the index error of `operation` unless idx < robots_.size().
  mox::Robot& RobotAt(unsigned int idx, const char* operation) const;
  // What robot idx's task reported: its failures (sticky issues).
  TeleopStatus Status(unsigned int idx) const;
  // Records of robot idx that the task refused (non-finite or not a unit quaternion).
  uint64_t refused_records(unsigned int idx) const;

  std::vector<std::shared_ptr<mox::Robot>> robots_;
  std::unique_ptr<mox::Scheduler> scheduler_;
  // Written by the caller's thread; read by the tasks; the tasks clear both
  // when a cycle fails.
  std::atomic<bool> initialized_{false};
  std::atomic<bool> started_{false};
  // Waits of Init (tests shorten them).
  qov_client::EnableWaits waits_;

 private:
  // One robot's task state. Written by its task only, except where noted.
  struct Stream {
    MotionControlCmds::Pose pose{};      // last target read from the record
    MotionControlCmds::Twist velocity{};
    MotionControlCmds::Twist acceleration{};
    MotionControlCmds::Pose good_pose{};  // last target that passed the checks
    std::array<double, 6> zero_wrench{};
    std::array<double, 6> zero_twist{};
    qov_client::RateLimiter failure_log{1000000000};
    qov_client::RateLimiter refusal_log{1000000000};
    std::atomic<uint64_t> refused{0};     // read by refused_records
    qov_client::TeleopStatusRecorder recorder;  // read by Status
  };

  void StopTasks();
  void Fail(Stream& s, qov::TeleopIssueCode code, const char* text) noexcept;

  // The records of the running loop, copied by PrepareStart while no task runs.
  std::vector<std::shared_ptr<MotionControlCmds>> cmds_;
  std::vector<std::unique_ptr<Stream>> streams_;  // one per robot, made at construction
  bool tasks_running_ = false;                    // caller's thread only
};

}  // namespace qov
}  // namespace tavrel
