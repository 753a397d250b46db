// Public client of one robot controller: connection by serial number, states,
// control modes, motion commands, settings, plans and primitives.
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

  // Connects to the robot: checks the serial number, starts the robot link,
  // compares the controller's versions and reads the robot information.
  // Throws std::invalid_argument, std::logic_error or std::runtime_error.
  Robot(const std::string& serial_number,
        const std::vector<std::string>& network_interface_whitelist = {}, bool verbose = true,
        bool lite = false);
  virtual ~Robot();

  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;
  Robot(Robot&&) = delete;
  Robot& operator=(Robot&&) = delete;

  // ---- connection and robot information ----
  const RobotInfo& info() const;
  bool connected() const;
  bool lite() const;

  // ---- states and predicates (read the latest received data, never block) ----
  RobotStates states() const;
  void states(RobotStates& out) const;
  RobotActions actions() const;
  void actions(RobotActions& out) const;
  // Control mode of the latest real-time states; 12 while in automatic recovery.
  Mode mode() const;
  OperationalStatus operational_status() const;
  bool operational() const;
  bool stopped() const;
  bool busy() const;
  bool fault() const;
  bool reduced() const;
  bool recovery() const;
  bool estop_released() const;
  bool enabling_button_pressed() const;
  std::array<bool, 18> digital_inputs() const;
  std::vector<RobotEvent> event_log() const;
  bool reached_timeliness_failure_limit() const;
  void SetTimelinessFailureLimit(double percentage);

  // ---- control modes, enabling and fault recovery ----
  void SwitchMode(Mode mode);
  void Stop();
  void Enable();
  bool ClearFault(unsigned int timeout_sec = 30);
  void Brake(bool engage);
  void RunAutoRecovery();

  // ---- motion commands ----
  void StreamJointTorque(const std::vector<double>& torques, bool enable_gravity_comp = true,
                         bool enable_soft_limits = true, double friction_comp_scale = 0.0);
  void StreamJointPosition(const std::vector<double>& positions,
                           const std::vector<double>& velocities,
                           const std::vector<double>& accelerations);
  void SendJointPosition(const std::vector<double>& positions,
                         const std::vector<double>& velocities, const std::vector<double>& max_vel,
                         const std::vector<double>& max_acc);
  void StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                  const std::array<double, 6>& wrench = {},
                                  const std::array<double, 6>& velocity = {},
                                  const std::array<double, 6>& acceleration = {});
  void SendCartesianMotionForce(const std::array<double, 7>& pose,
                                const std::array<double, 6>& wrench = {},
                                const std::array<double, 6>& velocity = {},
                                double max_linear_vel = 0.5, double max_angular_vel = 1.0,
                                double max_linear_acc = 2.0, double max_angular_acc = 5.0);
  void SendMultiCartesianMotionForce(const std::vector<NrtCartesianCmd>& cart_cmds,
                                     const std::vector<std::vector<double>>& joint_pos);

  // ---- motion and force control settings ----
  void SetCartesianImpedance(const std::array<double, 6>& K_x,
                             const std::array<double, 6>& Z_x = {0.7, 0.7, 0.7, 0.7, 0.7, 0.7});
  void SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q = {});
  void SetMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetNullSpacePosture(const std::vector<double>& ref_positions);
  void SetNullSpaceObjectives(double linear_manipulability = 0.0,
                              double angular_manipulability = 0.0,
                              double ref_positions_tracking = 0.5);
  void SetJointInertiaScale(const std::vector<double>& inertia_scales);
  void SetMaxContactTorque(const std::vector<double>& max_torques);
  void SetForceControlAxis(const std::array<bool, 6>& enabled_axes,
                           const std::array<double, 3>& max_linear_vel = {1.0, 1.0, 1.0});
  void SetForceControlFrame(CoordType root_coord,
                            const std::array<double, 7>& pose = {0, 0, 0, 1, 0, 0, 0});
  void SetPassiveForceControl(bool is_enabled);
  void SetVelocityScale(unsigned int velocity_scale);
  void SetDigitalOutputs(const std::map<unsigned int, bool>& digital_outputs);
  void LockExternalAxes(bool toggle);
  void SyncWithPositioner(bool sync);

  // ---- plans, primitives and global variables ----
  std::vector<std::string> plan_list() const;
  void ExecutePlan(unsigned int index, bool continue_exec = false,
                   bool block_until_started = true);
  void ExecutePlan(const std::string& name, bool continue_exec = false,
                   bool block_until_started = true);
  void PausePlan(bool pause);
  void StopPlan();
  void SetBreakpointMode(bool is_enabled);
  void StepBreakpoint();
  PlanInfo plan_info() const;
  void ExecutePrimitive(const std::string& primitive_name, const ParamMap& input_params = {},
                        bool block_until_started = true);
  ParamMap primitive_states() const;
  ParamMap global_variables() const;
  void SetGlobalVariables(const ParamMap& global_vars);
  // Polls primitive_states() every 200 ms until the integer entry state_name
  // ("reachedTarget", "terminated") reads non-zero. Never waits for ever: ends
  // with std::runtime_error when the robot faults, stops being operational,
  // leaves NRT_PRIMITIVE_EXECUTION or timeout_sec passes.
  void WaitForPrimitive(const std::string& state_name, double timeout_sec = 120.0);

  // Implementation object; Model, Gripper and Device take their share of the
  // robot link from it.
  Impl* impl() const noexcept { return pimpl_.get(); }

 private:
  std::unique_ptr<Impl> pimpl_;
};

}  // namespace mox
}  // namespace tavrel
