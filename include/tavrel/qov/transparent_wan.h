// One site of transparent Cartesian teleoperation across the WAN: up to two
// robot pairs whose other side runs in another process at the other site.
// The leader's site creates it with WAN_TELEOP_LEADER, the follower's site
// with WAN_TELEOP_FOLLOWER, both with the same list of pairs; each object
// drives only its own side's robot of every pair.
//
// Construction opens one zenoh peer session over TCP (one site listens, the
// other connects), connects this site's robots and starts one 1 ms real-time
// task per pair. From then on every pair exchanges one record with the peer
// site each millisecond and judges the link (latency from the records' wall
// clock stamps, so both sites need synchronised clocks; a peer not heard for
// 500 ms counts as disconnected). A pair's task drives its robot only after
// Init and Start.
//
// The TCP link between the sites is neither encrypted nor authenticated:
// run it inside a VPN or a tunnel.
//
// Pairs are (leader serial number, follower serial number), addressed by
// `idx`, their position in that list; every operation taking `idx` first
// throws std::invalid_argument "[tavrel::qov::TransparentCartesianTeleopWAN]
// Input parameter [idx] is outside the valid range" for an idx not below the
// pair count. Operations marked blocking wait for robot requests (seconds);
// the others return at once. None may be called from a real-time task.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/base/export.h>
#include <tavrel/qov/data.h>

namespace tavrel {

struct ImplAccess;  // the library's own way into Impl; not for callers

namespace mox {
class Robot;
}  // namespace mox

namespace qov {

class TAVREL_API TransparentCartesianTeleopWAN {
 public:
  class TAVREL_HIDDEN Impl;

  // Blocking. Throws std::invalid_argument for more than kMaxRobotPairsNum
  // pairs or a robot given twice (before anything is opened) and, with the tag
  // "[tavrel::qov::TransparentCartesianTeleopWAN]", for bad network settings
  // (before the session opens) or a role other than WAN_TELEOP_LEADER and
  // WAN_TELEOP_FOLLOWER (after it opened, not checked without pairs);
  // std::runtime_error when the session cannot open or a robot cannot be
  // connected; std::logic_error for a robot without a force-torque sensor.
  // `verbose` enables the periodic link warnings (about one a second while a
  // condition lasts).
  TransparentCartesianTeleopWAN(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
                                const NetworkCfgStd& network_cfg, bool verbose = true);
  // Stops every pair (robots not in fault to IDLE), then the tasks; never throws.
  virtual ~TransparentCartesianTeleopWAN();
  TransparentCartesianTeleopWAN(const TransparentCartesianTeleopWAN&) = delete;
  TransparentCartesianTeleopWAN& operator=(const TransparentCartesianTeleopWAN&) = delete;

  Role role() const;
  std::pair<std::string, std::string> robot_pair_sn(unsigned int idx) const;

  // Blocking: enables every robot of this site, waits until all are
  // operational (about 10 s each), zeroes the force-torque sensors unless
  // told not to (30 s each) and switches them to real-time Cartesian
  // motion-force control. A started pair stops streaming first and needs
  // Start again afterwards.
  void Init(bool limit_wrist_singular = true, ZeroFTSensor zero_ft_sensor = ZeroFTSensor::Enable);
  void InitWithIdx(unsigned int idx, bool limit_wrist_singular = true,
                   ZeroFTSensor zero_ft_sensor = ZeroFTSensor::Enable);
  // Lets the pairs' tasks stream; std::logic_error before Init.
  void Start();
  void StartWithIdx(unsigned int idx);
  // Blocking: the tasks stop streaming, robots not in fault go to IDLE. The
  // leader's engaged flag stays as it was.
  void Stop();
  void StopWithIdx(unsigned int idx);
  // Leader's site only, after Start: couples (true) or uncouples the pair.
  // The follower's site learns it from the next record.
  void Engage(unsigned int idx, bool engaged);

  bool stopped(unsigned int idx) const;
  bool fault(unsigned int idx) const;
  std::array<bool, kIOPorts> digital_inputs(unsigned int idx) const;
  // This site's robot of the pair, shared with the caller.
  std::shared_ptr<mox::Robot> instance(unsigned int idx) const;

  // Mean one-way latency (ms) of the last samples of the pair; true when it
  // is above 0 and below the pair's limit. False and 0 without samples (for
  // instance while the peer is not heard).
  bool CheckTeleopConnectionLatency(unsigned int idx, double& latency_ms) const;
  // Limit of the averaged latency, DBL_EPSILON to 350 ms (default 200 ms).
  void SetTeleopLatencyLimit(unsigned int idx, double threshold_ms);

  // Leader's site only. The frame must be UNKNOWN, TCP or WORLD.
  void SetAxisLockCmd(unsigned int idx, const AxisLock& cmd);
  void GetAxisLockState(unsigned int idx, AxisLock& state) const;
  AxisLock GetAxisLockState(unsigned int idx) const;
  void GetTeleopStatus(unsigned int idx, TeleopStatus& status) const;
  TeleopStatus GetTeleopStatus(unsigned int idx) const;

  // Blocking: one entry per pair, true when this site's robot is out of fault.
  std::vector<bool> ClearFault(unsigned int timeout_sec);
  // Blocking; std::logic_error before Start. The maximum contact wrench must
  // be finite and not negative (std::invalid_argument).
  void SetMaxContactWrench(unsigned int idx, const std::array<double, 6>& max_wrench);
  void SetNullSpacePosture(unsigned int idx, const std::vector<double>& ref_joint_positions);
  // Blocking: every robot of this site runs its "Home" primitive; refused
  // while a pair is started. Waits up to 120 s per robot.
  void HomeAll();

 private:
  friend struct ::tavrel::ImplAccess;

  std::unique_ptr<Impl> pimpl_;
};

}  // namespace qov
}  // namespace tavrel
