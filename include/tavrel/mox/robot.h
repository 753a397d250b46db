// Public client of one robot controller: connection by serial number, states,
// control modes, motion commands, settings, plans and primitives.
//
// Conventions for every call below:
// - Units: joint positions in rad (m for a linear axis), joint velocities in
//   rad/s, accelerations in rad/s^2, torques in N·m; Cartesian positions in m,
//   linear velocities in m/s, angular velocities in rad/s.
// - Poses are 7 values x, y, z (m), qw, qx, qy, qz (a unit quaternion, scalar
//   first); Cartesian velocities and accelerations are 6 values, linear then
//   angular; wrenches are 6 values, force (N) then moment (N·m).
// - Frames: Cartesian states and targets are in the robot's world frame
//   unless the name says otherwise (ext_wrench_in_tcp, wrench_des_in_ctrl_frame).
// - Joint-space vectors have exactly info().DoF elements, in the robot's
//   joint order (external axes first, then the arm joints).
// - Every value sent travels as a 32-bit float: NaN, infinities and finite
//   values beyond the float range are refused with std::invalid_argument.
//   A range [a, b] includes both ends; "greater than 0" means not below
//   2.220446049250313e-16.
// - Errors: texts start with "[tavrel::mox::Robot::<call>]". Checks run in
//   this order: operational (where the call moves the robot), control mode
//   (std::logic_error "... Robot is not in an applicable control mode"),
//   arguments (std::invalid_argument); a request the robot refuses or does
//   not answer is std::runtime_error ("... Failed to deliver the request" or
//   "... No reply from the robot"). Nothing is sent when a check fails.
// - "Not operational" (std::runtime_error, std::logic_error for SwitchMode
//   and Stop): "... Robot is not operational: " + the status text, followed
//   by "(robot link is not connected)" or "(robot states stopped arriving)"
//   when the link, not the robot, is the reason.
//
// Blocking: a "request" is one exchange with the controller. An operation
// request waits up to 2 s for its answer and is sent up to 3 times when no
// answer comes (so up to about 6 s on a silent robot); an answer that refuses
// the request, or carries another operation id, ends it at once and it is
// never sent again. A data-service request is sent once and waits up to 2 s.
//
// Threads and the 1 ms task: the calls marked [1 ms] never wait for the
// robot, never allocate once their output records have grown to DoF, and log
// at most once a second; they may be called from a control task every
// millisecond. All other calls may block for the times given and must not.
// One Robot may be used from several threads: the motion commands and mode
// switches are serialised by one lock, held only while one command is filled
// and written (uncontended when one thread drives the robot). Still, stream
// to one robot from one task only, since two streams would fight over it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <tavrel/base/export.h>
#include <tavrel/mox/data.h>

namespace tavrel {

struct ImplAccess;  // the library's own way into Impl; not for callers

namespace mox {

// Value of a primitive parameter or a global variable. The alternative index
// is part of the text codec: keep the order.
using ParamValue = std::variant<int, double, std::string, JPos, Coord, std::vector<int>,
                                std::vector<double>, std::vector<std::string>, std::vector<JPos>,
                                std::vector<Coord>>;

// Parameter map ordered by byte-wise comparison of the names.
using ParamMap = std::map<std::string, ParamValue>;

class TAVREL_API Robot {
 public:
  class TAVREL_HIDDEN Impl;

  // Connects to the robot named by `serial_number` ("<model>-<number>"; spaces
  // are dropped and "_" reads as "-"), restricted to the network interfaces of
  // the whitelist (names such as "eth0", or IPv4 addresses; empty: all), checks
  // the controller's versions and reads the robot information. A lite instance
  // opens only the request clients and the real-time states: it never counts as
  // connected or operational, and cannot stream.
  // Throws std::invalid_argument (malformed serial number), std::logic_error
  // (unsupported model, incompatible versions, invalid robot information) or
  // std::runtime_error (services cannot start, robot not found within about
  // 2 s, a request failed). Blocks for about 1 s to set up the link, up to 2 s
  // to find the robot, then for three requests.
  Robot(const std::string& serial_number,
        const std::vector<std::string>& network_interface_whitelist = {}, bool verbose = true,
        bool lite = false);
  virtual ~Robot();

  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;
  Robot(Robot&&) = delete;
  Robot& operator=(Robot&&) = delete;

  // ---- connection and robot information ----

  // [1 ms] The robot information read at connection: joint counts, limits and
  // nominal stiffness. Never changes; the reference lives as long as the Robot.
  const RobotInfo& info() const;
  // [1 ms] True while real-time states arrive (false after 1 s without one;
  // always false for a lite instance).
  bool connected() const;
  // [1 ms]
  bool lite() const;

  // ---- states and predicates ----
  // They read the latest data received and never wait for the robot; each
  // value is read under the lock of the part of the link that holds it, so
  // two values may come from consecutive samples. Until the first sample
  // every value reads zero, false or empty.

  // The latest measured state. The by-value form builds a new record (it
  // allocates); the [1 ms] form fills `out`, whose vectors keep their
  // capacity, so a record kept by the caller is filled without allocating.
  RobotStates states() const;
  void states(RobotStates& out) const;  // [1 ms]
  // What the controller currently commands (desired joint positions,
  // velocities and torques, TCP pose and velocity, wrench in the control frame).
  RobotActions actions() const;
  void actions(RobotActions& out) const;  // [1 ms]
  // [1 ms] Control mode of the latest real-time states; 12 while in automatic
  // recovery; UNKNOWN for any value outside 0 to 12.
  Mode mode() const;
  // [1 ms] Readiness from the safety-board and system states. UNKNOWN while the
  // link is not connected or the states stopped arriving (none for 500 ms),
  // whatever the last sample said; BOOTING on a lite instance, which receives
  // no such states.
  OperationalStatus operational_status() const;
  // [1 ms] The status is READY or IN_REDUCED_STATE: commands that move the
  // robot are accepted only then.
  bool operational() const;
  // [1 ms] Every motor velocity of the latest sample is at most 0.017 rad/s in
  // absolute value (true without velocities).
  bool stopped() const;
  // [1 ms] A plan or primitive is running.
  bool busy() const;
  // [1 ms] The system state is a fault (13, 14 or 15).
  bool fault() const;
  // [1 ms] The safety board is in its reduced state.
  bool reduced() const;
  // [1 ms] The safety board is in its recovery state (see RunAutoRecovery).
  bool recovery() const;
  // [1 ms]
  bool estop_released() const;
  // [1 ms]
  bool enabling_button_pressed() const;
  // [1 ms] The 18 digital inputs in port order.
  std::array<bool, 18> digital_inputs() const;
  // Every event the robot reported since the link started, oldest first. Copies
  // the whole list (allocates); the link's event listener waits meanwhile.
  std::vector<RobotEvent> event_log() const;
  // [1 ms] The robot's count of commands that arrived late grew by more than
  // the limit within the last second.
  bool reached_timeliness_failure_limit() const;
  // The limit of reached_timeliness_failure_limit(), in percent of the 1000
  // commands of one second, in [0, 100] (2 at connection). Throws
  // std::invalid_argument outside the range (the limit stays as it was).
  void SetTimelinessFailureLimit(double percentage);

  // ---- control modes, enabling and fault recovery ----

  // Switches to `mode` (1 to 11), through IDLE: from any other mode it asks for
  // IDLE, waits up to 700 ms for the joints to stop (and goes on if they do
  // not), then asks for `mode`. Back to the mode it was in, it first waits
  // until the states show IDLE, so a late sample from before the switch is
  // not taken for it. Returns once the real-time states show `mode`, so a
  // setting or command of that mode may follow at once. Restarts the
  // motion-command sequence at 1 and clears the held command.
  // Throws std::invalid_argument (mode 0 or above 11; joint modes on Velmora),
  // std::logic_error (not operational, unless lite; current mode unknown),
  // std::runtime_error (a request failed: "... Failed to switch control mode to
  // IDLE" or "... to [NAME]"; the states did not show the mode within 2 s:
  // "... Failed to switch control mode to [NAME]: the robot's states did not
  // show it within 2000 ms"; the sequence is then left as it was).
  // Blocks: up to two requests, 700 ms and 2 s (2 s more back to the same mode).
  void SwitchMode(Mode mode);
  // SwitchMode(IDLE), except that a robot in a fault is left alone (nothing is
  // sent). Throws and blocks as SwitchMode.
  void Stop();
  // Asks the robot to enable its drives; returns once the request was
  // delivered, before the robot is ready (watch operational()). Throws
  // std::logic_error (link not connected, emergency stop engaged) or
  // std::runtime_error. Blocks for one request.
  void Enable();
  // Asks the robot to clear its fault, then checks every second, up to
  // `timeout_sec` s, whether the fault is gone. Returns whether it is (0: sends
  // and returns false at once). Throws std::runtime_error when the request
  // fails. Blocks for one request and up to `timeout_sec` s.
  bool ClearFault(unsigned int timeout_sec = 30);
  // Engages (true) or releases (false) the brakes; only on model Kappa5, and
  // only at standstill (std::logic_error otherwise). Throws std::runtime_error
  // when the request fails. Blocks for one request.
  void Brake(bool engage);
  // When the safety board is in its recovery state: enters the automatic
  // recovery mode, moves every joint that is outside its position limits to
  // 0.18 rad inside them (at most 0.18 rad/s) and waits for standstill;
  // otherwise does nothing. Throws std::runtime_error when the mode is refused,
  // the states do not hold one position per joint, the target cannot be sent,
  // or while waiting the robot faults, leaves the recovery mode or does not stop
  // within 60 s. Blocks for one request and up to 60 s.
  void RunAutoRecovery();

  // ---- motion commands ----
  // Each is one message on the motion-commands topic, numbered by the sequence
  // that SwitchMode restarts at 1; a refused command uses no number. None waits
  // for the robot. Guards: operational (std::runtime_error), then the mode
  // given, then the arguments.

  // [1 ms] Mode RT_JOINT_TORQUE. `torques` (N·m, DoF values) on top of the
  // robot's own gravity compensation and soft joint limits, each switched off
  // by its flag; friction compensation scaled by `friction_comp_scale` in
  // [0, 100] (percent).
  void StreamJointTorque(const std::vector<double>& torques, bool enable_gravity_comp = true,
                         bool enable_soft_limits = true, double friction_comp_scale = 0.0);
  // [1 ms] Mode RT_JOINT_IMPEDANCE or RT_JOINT_POSITION. Target joint
  // positions, velocities and accelerations (DoF values each).
  void StreamJointPosition(const std::vector<double>& positions,
                           const std::vector<double>& velocities,
                           const std::vector<double>& accelerations);
  // Mode NRT_JOINT_IMPEDANCE or NRT_JOINT_POSITION. The robot moves to
  // `positions`, arriving with `velocities`, within the per-joint limits
  // `max_vel` (rad/s) and `max_acc` (rad/s^2), each greater than 0. Throws
  // std::runtime_error also when the message cannot be written.
  void SendJointPosition(const std::vector<double>& positions,
                         const std::vector<double>& velocities, const std::vector<double>& max_vel,
                         const std::vector<double>& max_acc);
  // [1 ms] Mode RT_CARTESIAN_MOTION_FORCE. Target TCP pose, velocity and
  // acceleration in the world frame, and the wrench to apply along the
  // force-controlled axes (SetForceControlAxis), in the force-control frame
  // (SetForceControlFrame).
  void StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                  const std::array<double, 6>& wrench = {},
                                  const std::array<double, 6>& velocity = {},
                                  const std::array<double, 6>& acceleration = {});
  // Mode NRT_CARTESIAN_MOTION_FORCE or NRT_SUPER_PRIMITIVE. The robot moves the
  // TCP to `pose` within the four limits (m/s, rad/s, m/s^2, rad/s^2), each
  // greater than 0. Throws std::runtime_error also when the message cannot be
  // written.
  void SendCartesianMotionForce(const std::array<double, 7>& pose,
                                const std::array<double, 6>& wrench = {},
                                const std::array<double, 6>& velocity = {},
                                double max_linear_vel = 0.5, double max_angular_vel = 1.0,
                                double max_linear_acc = 2.0, double max_angular_acc = 5.0);
  // Mode NRT_SUPER_PRIMITIVE. Waypoints, each with its Cartesian target and
  // limits (as SendCartesianMotionForce) and its joint positions (DoF values):
  // both lists non-empty and of one length.
  void SendMultiCartesianMotionForce(const std::vector<NrtCartesianCmd>& cart_cmds,
                                     const std::vector<std::vector<double>>& joint_pos);

  // ---- motion and force control settings ----
  // Each is one request (it blocks for it; never call from the 1 ms task) and
  // changes how the robot's controller behaves; none checks operational.

  // Modes RT_/NRT_CARTESIAN_MOTION_FORCE and NRT_SUPER_PRIMITIVE. Stiffness
  // K_x (3 x N/m, then 3 x N·m/rad), each in [0, info().K_x_nom[i]], and
  // damping ratios Z_x, each in [0.3, 0.8].
  void SetCartesianImpedance(const std::array<double, 6>& K_x,
                             const std::array<double, 6>& Z_x = {0.7, 0.7, 0.7, 0.7, 0.7, 0.7});
  // Modes RT_/NRT_JOINT_IMPEDANCE. Joint stiffness K_q (N·m/rad), each in
  // [0, info().K_q_nom[i]], and damping ratios Z_q in [0.3, 0.8] (empty: 0.7).
  void SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q = {});
  // Cartesian modes. Largest contact wrench the robot may apply, each value >= 0.
  void SetMaxContactWrench(const std::array<double, 6>& max_wrench);
  // Cartesian modes. Joint positions the null space is drawn to, each within
  // the joint's position limits.
  void SetNullSpacePosture(const std::vector<double>& ref_positions);
  // Cartesian modes. Weights of the null-space objectives: the two
  // manipulabilities in [0, 1], posture tracking in [0.1, 1].
  void SetNullSpaceObjectives(double linear_manipulability = 0.0,
                              double angular_manipulability = 0.0,
                              double ref_positions_tracking = 0.5);
  // Joint impedance modes. Scale of each joint's apparent inertia, in [0.75, 1].
  void SetJointInertiaScale(const std::vector<double>& inertia_scales);
  // Joint impedance modes. Largest contact torque per joint (N·m), in
  // [0, info().joint_torque_max[i]].
  void SetMaxContactTorque(const std::vector<double>& max_torques);
  // Cartesian modes. Which of the 6 axes of the force-control frame are force
  // controlled, and the largest linear speed (m/s) on the force-controlled
  // linear axes, each in [0.005, 2].
  void SetForceControlAxis(const std::array<bool, 6>& enabled_axes,
                           const std::array<double, 3>& max_linear_vel = {1.0, 1.0, 1.0});
  // Cartesian modes. The force-control frame: `pose` relative to the world
  // frame (WORLD) or to the TCP (TCP).
  void SetForceControlFrame(CoordType root_coord,
                            const std::array<double, 7>& pose = {0, 0, 0, 1, 0, 0, 0});
  // IDLE only ("... Robot is not in IDLE mode"). Switches passive force control.
  void SetPassiveForceControl(bool is_enabled);
  // Modes NRT_PLAN_EXECUTION and NRT_PRIMITIVE_EXECUTION. Speed of plans and
  // primitives in percent, at most 100.
  void SetVelocityScale(unsigned int velocity_scale);
  // Any mode. Levels of the digital outputs by port (0 to 17); ports not named
  // keep their level.
  void SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs);
  // IDLE only. Locks (true) or unlocks the external axes.
  void LockExternalAxes(bool toggle);
  // Any mode. Makes the arm follow the positioner (true) or not.
  void SyncWithPositioner(bool sync);

  // ---- plans, primitives and global variables ----
  // Each is one or more requests; never call from the 1 ms task.

  // Names of the robot's plans, in the robot's order. Throws std::runtime_error.
  std::vector<std::string> plan_list() const;
  // Mode NRT_PLAN_EXECUTION, operational unless lite. Starts the plan at
  // `index` of plan_list() (std::invalid_argument past its end) or by name (not
  // empty, no control characters, at most 10000 bytes), from where it was
  // paused when `continue_exec`. With `block_until_started` it waits 300 ms
  // more for the plan to start. Blocks for one or two requests.
  void ExecutePlan(unsigned int index, bool continue_exec = false,
                   bool block_until_started = true);
  void ExecutePlan(const std::string& name, bool continue_exec = false,
                   bool block_until_started = true);
  // Mode NRT_PLAN_EXECUTION. Pauses (true) or resumes the running plan.
  void PausePlan(bool pause);
  // Mode NRT_PLAN_EXECUTION.
  void StopPlan();
  // Mode NRT_PLAN_EXECUTION. Stops at breakpoints (true) or not.
  void SetBreakpointMode(bool is_enabled);
  // Mode NRT_PLAN_EXECUTION. Runs on to the next breakpoint.
  void StepBreakpoint();
  // Mode NRT_PLAN_EXECUTION. The running plan's information, as the robot
  // reports it. One data-service request.
  PlanInfo plan_info() const;
  // Mode NRT_PRIMITIVE_EXECUTION, operational unless lite. Starts the primitive
  // with its parameters; std::invalid_argument for a malformed name or
  // parameter, std::length_error when the command exceeds 10000 bytes. With
  // `block_until_started` it waits 300 ms more. The primitive runs on after the
  // call: watch it with primitive_states() or WaitForPrimitive.
  void ExecutePrimitive(const std::string& primitive_name, const ParamMap& input_params = {},
                        bool block_until_started = true);
  // The running primitive's state variables. A data-service request, sent
  // again (up to 6 times) while the reply holds an empty entry.
  ParamMap primitive_states() const;
  // The robot's global variables. Throws std::runtime_error.
  ParamMap global_variables() const;
  // Sets existing global variables (std::invalid_argument naming one that does
  // not exist; std::length_error when empty or over 10000 bytes). Two requests.
  void SetGlobalVariables(const ParamMap& global_vars);
  // Polls primitive_states() every 200 ms until the integer entry state_name
  // ("reachedTarget", "terminated") reads non-zero. Never waits for ever: ends
  // with std::runtime_error when the robot faults, stops being operational,
  // leaves NRT_PRIMITIVE_EXECUTION or timeout_sec passes (in [0, 86400]).
  void WaitForPrimitive(const std::string& state_name, double timeout_sec = 120.0);

 private:
  // Model, Gripper and Device take their share of the robot link from the
  // implementation object through the library's internal accessor.
  friend struct ::tavrel::ImplAccess;

  std::unique_ptr<Impl> pimpl_;
};

}  // namespace mox
}  // namespace tavrel
