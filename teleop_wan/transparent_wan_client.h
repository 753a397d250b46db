// One side of one WAN robot pair: on the leader's site the client of the
// leader robot, on the follower's site the client of the follower robot.
// It owns the local robot and its model, the pair's channel to the peer site,
// the link judgement, the pair's flags and issue record, and runs the 1 ms
// step (Step) that exchanges one record with the peer every cycle and, once
// initialised and started, streams the local robot toward its virtual body.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/mox/model.h>
#include <tavrel/mox/robot.h>
#include <tavrel/qov/data.h>

#include "teleop/contained_cycle.h"
#include "teleop/status_recorder.h"
#include "teleop/teleop_arm.h"
#include "teleop_wan/cart_teleop_data.h"
#include "teleop_wan/link_supervisor.h"
#include "teleop_wan/pair_channel.h"
#include "teleop_wan/wan_cycle.h"

namespace tavrel {
namespace teleop_service {
class TeleopSession;
}  // namespace teleop_service

namespace qov_client {

class TransparentWANClient {
 public:
  static constexpr double kDefaultLatencyLimitMs = 200.0;
  static constexpr double kMaxLatencyLimitMs = 350.0;
  static constexpr double kDelayWarningMs = 200.0;
  static constexpr double kMaxRepulsiveForce = 25.0;   // N
  static constexpr double kMaxRepulsiveMoment = 3.0;   // N*m
  static constexpr uint64_t kLogEvery = 1000;          // cycles between two periodic log lines

  // Blocking: checks the role, connects the local robot (the pair's first
  // serial on the leader, the second on the follower) over the LAN whitelist
  // of `network_cfg`, builds its model and declares the pair's channel on
  // `session`. Does not wait for the peer. Throws std::invalid_argument for a
  // role other than WAN_TELEOP_LEADER or WAN_TELEOP_FOLLOWER (before any
  // robot or network activity); robot and model failures carry the tag
  // "[tavrel::qov::TransparentCartesianTeleopWAN]"; std::logic_error for a
  // robot without a force-torque sensor or that is no 7-joint arm.
  TransparentWANClient(const std::pair<std::string, std::string>& robot_pair_sn,
                       const std::shared_ptr<teleop_service::TeleopSession>& session, qov::Role role,
                       const qov::NetworkCfgStd& network_cfg, bool verbose);
  // Over an arm and a channel the caller brings, with the caller's clocks
  // (tests tick the step by hand). The operations that send robot requests
  // need the robot-backed form and throw std::logic_error here.
  TransparentWANClient(const std::pair<std::string, std::string>& robot_pair_sn, qov::Role role,
                       std::unique_ptr<TeleopArm> arm, std::unique_ptr<PeerChannel> channel, bool verbose,
                       WanClocks clocks = WanClocks::System());
  // Releases everything; neither stops the robot nor clears a flag (the
  // owner stops the client first).
  virtual ~TransparentWANClient();
  TransparentWANClient(const TransparentWANClient&) = delete;
  TransparentWANClient& operator=(const TransparentWANClient&) = delete;

  // ---- bring-up, caller's thread; errors carry the Init tag unless said
  void SendEnableSignal();       // blocking: up to 30 s to clear a fault, then the enable request
  void WaitForOperational();     // blocking: up to about 10 s
  void SendCaliSensorSignal();   // blocking: starts "ZeroFTSensor"; the loop pauses
  void WaitForCaliSensorDone();  // blocking: up to 30 s, ends on a fault or a robot that leaves the primitive
  // Blocking: the robot to real-time Cartesian motion-force control with the
  // side's stiffness, then InitCycle. The step is paused first, so a pair
  // that was started is left initialised but not started.
  void Init(bool limit_wrist_singular);
  // The part of Init that sends no robot request: body and targets on a
  // fresh sample, recorder and health flags cleared, initialised.
  void InitCycle(bool limit_wrist_singular);
  void LocalRobotSwitchRTMode();
  void SetLocalCartStiff(double scale);

  // ---- lifecycle
  void Start();               // std::logic_error before Init; nothing on a started client
  void Engage(bool engage);   // leader only, after Start
  // Blocking: clears the flags, waits for a cycle in flight, then stops the
  // robot unless it is in fault. Keeps `engaged`. Harmless a second time.
  void Stop();

  // ---- settings (caller's thread)
  void SetMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetNullSpacePosture(const std::vector<double>& ref_positions);
  // Leader only. The frame must be UNKNOWN, TCP or WORLD.
  void SetAxisLockCmd(const qov::AxisLock& lock);
  void GetAxisLockState(qov::AxisLock& out) const;
  qov::AxisLock GetAxisLockState() const;
  // Accepted from DBL_EPSILON to 350 ms; takes effect at the next cycle.
  void SetTeleopLatencyLimit(double threshold_ms);

  // ---- queries (any thread)
  // Mean of the latency average (0 without samples); true when it is above
  // 0 and below the limit.
  bool CheckTeleopConnectionLatency(double& latency_ms) const;
  qov::TeleopStatus GetTeleopStatus() const;
  std::shared_ptr<mox::Robot> instance() const { return robot_; }

  // ---- the 1 ms step (the pair's task thread); never throws
  void Step() noexcept;

  bool initialized() const { return initialized_.load(); }
  bool started() const { return started_.load(); }
  bool engaged() const { return engaged_.load(); }
  qov::Role role() const { return role_; }
  const std::string& local_sn() const { return local_sn_; }
  double latency_limit_ms() const { return latency_limit_ms_.load(); }
  uint64_t cycle_count() const { return cycle_count_.load(); }
  int64_t remote_timestamp_ms() const { return remote_timestamp_ms_.load(); }
  // Peer records used so far, and records of the peer that arrived (taken
  // or not).
  uint64_t peer_records() const { return peer_records_.load(); }
  // Peer records taken but dropped unused: a wrench not finite or beyond
  // peer_wrench_bound() (derived from the local robot's joint torque
  // limits); an age beyond the latency limit, either way; a stamp earlier
  // than the last record used.
  uint64_t dropped_peer_records() const { return dropped_peer_records_.load(); }
  const PeerWrenchBound& peer_wrench_bound() const { return peer_wrench_bound_; }
  uint64_t peer_records_received() const { return channel_->records_received(); }
  // Task thread views (tests tick the step themselves).
  const WanCycle& cycle() const { return *cycle_; }
  const CartTeleopData& local_data() const { return local_data_; }
  const CartTeleopData& remote_data() const { return remote_data_; }
  const Wrench6& remote_wrench() const { return remote_wrench_; }
  const LinkSupervisor& link() const { return link_; }

 private:
  void InitLocalSn(const std::pair<std::string, std::string>& robot_pair_sn);
  void SetPeerWrenchBound();
  void InitRobotAndTransport(const std::pair<std::string, std::string>& robot_pair_sn,
                             const std::vector<std::string>& lan_interface_whitelist);
  mox::Robot& Robot() const;
  // Clears initialised and started, then waits until no step holds the cycle.
  void PauseCycle();
  // Takes the cycle from the step (waiting for a step in flight, up to a
  // bound); false, with an error line, when the step never let go.
  bool AcquireCycle();
  void ReleaseCycle();
  const qov::AxisLock& AxisLockSnapshot();
  void RunCycle(uint64_t n);
  // Takes the peer's newest record and uses it when it is sound, fresh and
  // new. True when one came whose wrench may not be used (the link counts as
  // lost this cycle); a stale or out-of-order record still feeds the link's
  // latency, but drives nothing.
  bool ReceivePeer(bool log_cycle, int64_t now_ns, int64_t wall_ms, double limit);
  // False, counted and logged (rate-limited) when the record's stamp forbids its use.
  bool PeerRecordTimely(int64_t wall_ms, double limit, int64_t now_ns);
  void ApplyVerdict(const LinkVerdict& verdict, double limit, bool log_cycle);
  void FailCycle(CycleFailureKind kind, const char* text);
  qov::TeleopIssueSide own_side() const {
    return role_ == qov::WAN_TELEOP_FOLLOWER ? qov::TeleopIssueSide::FOLLOWER : qov::TeleopIssueSide::LEADER;
  }

  const qov::Role role_;
  const bool verbose_;
  std::string local_sn_;
  std::shared_ptr<teleop_service::TeleopSession> session_;
  std::shared_ptr<mox::Robot> robot_;  // shared with the application through instance()
  std::unique_ptr<mox::Model> model_;
  mox::RobotInfo local_info_;
  std::unique_ptr<TeleopArm> arm_;
  std::unique_ptr<PeerChannel> channel_;
  TeleopStatusRecorder recorder_;  // written by the step and Init, read by GetTeleopStatus
  std::unique_ptr<WanCycle> cycle_;
  WanClocks clocks_;

  // Both threads: the application sets, the step clears on failure.
  std::atomic<bool> initialized_{false};
  std::atomic<bool> started_{false};
  // Leader: written by Engage. Follower: written by the step from the peer's records.
  std::atomic<bool> engaged_{false};
  std::atomic<double> latency_limit_ms_{kDefaultLatencyLimitMs};  // written by the application
  std::atomic<bool> limit_wrist_singular_{true};                  // written by Init
  std::atomic<uint64_t> cycle_count_{0};                          // written by the step
  std::atomic<int64_t> remote_timestamp_ms_{0};                   // written by the step
  std::atomic<uint64_t> peer_records_{0};                         // written by the step
  std::atomic<uint64_t> dropped_peer_records_{0};                 // written by the step
  // Set at construction, read by the step.
  PeerWrenchBound peer_wrench_bound_;
  std::string implausible_record_text_;

  // Held by the step for a whole cycle (it only ever tries it) and by Init
  // and Stop to hand the cycle state over without overlapping a step. While
  // a hand-over is requested the step skips its cycles, so the application
  // waits for at most the one in flight. A plain mutex the application also
  // only tries, in a bounded loop: a timed lock's wait on the steady clock
  // goes through a call that thread checkers do not see.
  std::mutex cycle_mutex_;
  std::atomic<int> handover_requests_{0};
  // The leader's axis lock: the application writes under the exclusive lock;
  // the step only tries the shared lock and keeps its last copy meanwhile.
  mutable std::shared_mutex axis_lock_mutex_;
  qov::AxisLock axis_lock_;
  qov::AxisLock axis_lock_copy_;  // step only

  // Step only.
  CartTeleopData local_data_;
  CartTeleopData remote_data_;
  CartTeleopData incoming_;
  std::optional<int64_t> last_used_stamp_ms_;  // of the last peer record used; none before the first
  Wrench6 remote_wrench_ = Wrench6::Zero();
  LinkSupervisor link_;  // its average is shared, under its own mutex
  RateLimiter failure_log_{1000000000};     // one failure report a second at most
  RateLimiter bad_record_log_{1000000000};  // likewise for peer records that cannot be used
  RateLimiter implausible_record_log_{1000000000};  // and for those beyond the wrench bound
  RateLimiter late_record_log_{1000000000};         // and for those whose age is beyond the limit
  RateLimiter out_of_order_log_{1000000000};        // and for those stamped before the last one used
};

}  // namespace qov_client
}  // namespace tavrel
