// Control client of one transparent Cartesian leader/follower pair on the
// LAN: connects both robots and builds their models, prepares them (enable,
// sensor zeroing, real-time Cartesian mode), keeps the pair's flags and the
// settings the application changes while the loop runs, and runs the 1 ms
// cycle (transparent_lan_cycle.h) inside a barrier that keeps every failure
// in the cycle. "Local" in operation names is the leader, "Remote" the
// follower.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/mox/model.h>
#include <tavrel/mox/robot.h>
#include <tavrel/qov/data.h>

#include "teleop/contained_cycle.h"
#include "teleop/init_stop.h"
#include "teleop/status_recorder.h"
#include "teleop/teleop_arm.h"
#include "teleop/transparent_lan_cycle.h"

namespace tavrel {
namespace qov_client {

// Step durations of worked cycles, for the demo and the benchmark. Written by
// the task thread only (relaxed atomics), read anywhere.
class CycleTiming {
 public:
  static constexpr int kBins = 5000;  // 1 us each; the last collects everything longer
  void Record(int64_t step_ns);
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }
  // Step time (us) below which `percent` of the recorded steps lie.
  double PercentileUs(double percent) const;
  double MaxUs() const { return max_ns_.load(std::memory_order_relaxed) / 1000.0; }

 private:
  std::array<std::atomic<uint32_t>, kBins> bins_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> overruns_{0};
  std::atomic<int64_t> max_ns_{0};
};

class TransparentLANClient {
 public:
  // Connects both robots (verbose and lite off) and builds their models.
  // Throws with the tag "[tavrel::qov::TransparentCartesianTeleopLAN]": a
  // whitelist entry that is not an IPv4 address, connection and model
  // failures, a robot that is not a 7-joint arm without external axes, a
  // robot without a force-torque sensor, a model that is not supported.
  TransparentLANClient(const std::string& leader_sn, const std::string& follower_sn,
                       const std::vector<std::string>& network_interface_whitelist);
  // A pair over arms the caller brings (tests drive the cycle this way). The
  // operations that send robot requests need the robot-backed form.
  TransparentLANClient(std::unique_ptr<TeleopArm> leader, std::unique_ptr<TeleopArm> follower,
                       const std::string& leader_sn, const std::string& follower_sn);
  virtual ~TransparentLANClient();
  TransparentLANClient(const TransparentLANClient&) = delete;
  TransparentLANClient& operator=(const TransparentLANClient&) = delete;

  // ---- preparation and lifecycle (caller's thread; the blocking ones say so)
  // The steps of the facade's Init, within its `run`: once a stop is asked
  // for, each sends no further robot request, ends its waits at once and
  // throws std::runtime_error "[tavrel::qov::TransparentCartesianTeleopLAN::
  // Init] Stopped before initialization completed".
  void SendEnableSignal(InitStop::Run& run);      // blocking: enables whichever robot is not operational
  void WaitForOperational(InitStop::Run& run);    // blocking: up to 10 s per robot
  void SendCaliSensorSignal(InitStop::Run& run);  // blocking: starts "ZeroFTSensor" on both robots
  void WaitForCaliSensorDone(InitStop::Run& run);  // blocking: up to 30 s per robot
  // Blocking: both robots to real-time Cartesian motion-force control, the
  // cycle prepared from fresh samples, default stiffness. The cycle is
  // paused first, so a pair that was started is left initialised but not
  // started (Start again).
  void Init(bool limit_wrist_singular, InitStop::Run& run);
  // The same outside the facade's Init, where no stop can end it.
  void Init(bool limit_wrist_singular);
  // The part of Init that sends no robot request: bodies, targets, settings,
  // recorder and health flags reset, then the pair initialised (not started).
  void InitCycle(bool limit_wrist_singular);
  void Start();
  void Engage(bool engaged);
  // Blocking: clears the flags, waits for a cycle in flight, then stops each
  // robot that is not in fault; both robots are tried, the first error is
  // raised afterwards. A second Stop is harmless. Once a Stop has ended an
  // Init (`ended_init`), and until the next Init, a robot idle and not
  // operational may have its enable under way: it holds already, and is
  // skipped with a warning instead of failing.
  void Stop(bool ended_init = false);

  // ---- settings
  void SetLocalCartStiff(double stiff_scale);
  void SetLocalCartStiff(const std::array<double, 6>& K_x);
  void SetFollowerCartStiff(double stiff_scale);
  void SetFollowerCartStiff(const std::array<double, 6>& K_x);
  void SetCartStiff();
  void SetLeaderNullSpacePosture(const std::vector<double>& ref_joint_positions);
  void SetFollowerNullSpacePosture(const std::vector<double>& ref_joint_positions);
  void SetLeaderMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetFollowerMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetWrenchFeedbackScalingFactor(double factor);
  void SetLocalAxisLockCmd(const qov::AxisLock& cmd);
  void GetLocalAxisLockState(qov::AxisLock& lock) const;
  qov::AxisLock GetLocalAxisLockState() const;
  // A force in the leader's TCP frame (in_world false) is turned into the
  // base frame once, here, with the orientation the last cycle (or Init)
  // read: it stays fixed in the base frame while the TCP turns. Refused with
  // std::logic_error before Init has read an orientation.
  void SetRepulsiveForce(const std::array<double, 3>& repulsive_force, bool in_world);

  // ---- queries
  std::pair<bool, bool> fault() const;
  bool any_fault() const;
  bool operational() const;
  bool ClearFault();
  std::pair<bool, bool> ClearFault(unsigned int timeout_sec);
  std::pair<std::array<bool, 18>, std::array<bool, 18>> digital_inputs() const;
  qov::TeleopStatus GetTeleopStatus() const;

  // ---- the 1 ms cycle (the pair's task thread); never throws
  void Step() noexcept;

  bool initialized() const { return initialized_.load(); }
  bool started() const { return started_.load(); }
  bool engaged() const { return engaged_.load(); }
  const std::shared_ptr<mox::Robot>& leader_robot() const { return leader_robot_; }
  const std::shared_ptr<mox::Robot>& follower_robot() const { return follower_robot_; }
  const TransparentLanCycle& cycle() const { return *cycle_; }
  uint32_t cycle_count() const { return cycle_count_.load(std::memory_order_relaxed); }
  const CycleTiming& timing() const { return timing_; }
  // Replaces the monotonic clock of the cycle timing and of the failure log
  // rate limit; only while no cycle runs.
  void SetClock(MonotonicClock clock) { clock_ = std::move(clock); }

 private:
  mox::Robot& Leader() const;
  mox::Robot& Follower() const;
  void LocalRobotSwitchRTMode(const InitStop::Run& run);
  void RemoteRobotSwitchRTMode(const InitStop::Run& run);
  // Clears both flags and waits for a cycle in flight to finish.
  void PauseCycle();
  LanCycleSettings Snapshot();
  void FailCycle(CycleFailureKind kind, const char* text);
  void CheckStiffnessArray(const std::array<double, 6>& K_x, const mox::RobotInfo& info,
                           const std::string& tag) const;

  const std::string leader_sn_;
  const std::string follower_sn_;
  std::unique_ptr<mox::Model> leader_model_;
  std::unique_ptr<mox::Model> follower_model_;
  std::shared_ptr<mox::Robot> leader_robot_;
  std::shared_ptr<mox::Robot> follower_robot_;
  mox::RobotInfo leader_info_;
  mox::RobotInfo follower_info_;
  std::unique_ptr<TeleopArm> leader_arm_;
  std::unique_ptr<TeleopArm> follower_arm_;
  TeleopStatusRecorder status_recorder_;  // written by the task, read by GetTeleopStatus
  std::unique_ptr<TransparentLanCycle> cycle_;

  // Written by the application, read by the task.
  std::atomic<bool> engaged_{false};
  std::atomic<bool> local_limit_wrist_singular_{true};
  std::atomic<bool> remote_limit_wrist_singular_{true};
  std::atomic<double> wrench_feedback_scale_{1.0};
  // Guarded by their locks: the application writes under the exclusive lock;
  // the task only tries the shared lock and keeps using its last copy while
  // a writer holds it, so it never waits on the application's thread.
  mutable std::shared_mutex axis_lock_mutex_;
  qov::AxisLock local_axis_lock_cmd_;
  mutable std::shared_mutex repulsive_mutex_;
  Eigen::Vector3d repulsive_force_cmd_ = Eigen::Vector3d::Zero();  // base frame
  // Task thread only (and Init while the cycle is paused): the last copies.
  qov::AxisLock axis_lock_copy_;
  Eigen::Vector3d repulsive_force_copy_ = Eigen::Vector3d::Zero();

  // Written by both threads: the application sets, the task clears on failure.
  std::atomic<bool> initialized_{false};
  std::atomic<bool> started_{false};
  // Set by the task while a cycle works; Init and Stop wait for it to clear.
  std::atomic<bool> in_cycle_{false};
  // Set by a Stop that ended an Init, cleared when the next Init begins.
  std::atomic<bool> init_ended_by_stop_{false};

  // Task thread only.
  std::atomic<uint32_t> cycle_count_{0};  // atomic for readers elsewhere; one writer
  uint64_t overrun_count_ = 0;
  MonotonicClock clock_ = SteadyNowNs;
  RateLimiter failure_log_{1000000000};  // one failure report a second at most
  CycleTiming timing_;
};

}  // namespace qov_client
}  // namespace tavrel
