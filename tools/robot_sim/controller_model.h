// Behaviour of a robot that does things: safety and system states with the
// enable flow, faults that clear (or not), control modes, motor velocities
// that decay after IDLE, joints and TCP that follow motion commands,
// primitives and plans that run for a while, global variables and digital
// outputs (the URDF and the tools are the kinematics model's).
// The Behaviour calls it under its own mutex; it reads and writes the
// Behaviour's state directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "msgs/mox_msgs/msg/MotionCommands.h"
#include "msgs/mox_msgs/msg/RPCReply.h"
#include "msgs/mox_msgs/msg/RPCRequest.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamData.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCReply.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCRequest.h"
#include "tools/robot_sim/joint_dynamics.h"

namespace tavrel {
namespace robot_sim {

class Behaviour;

class ControllerModel {
 public:
  ControllerModel();

  // Operation request: true when this model answered it (reply filled).
  bool Operation(Behaviour& b, const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply);
  // Data-service request: true when this model answered it.
  bool Data(Behaviour& b, const tavrel_jeb_msgs::msg::RPCRequest& req,
            tavrel_jeb_msgs::msg::RPCReply& reply);
  void OnMotion(Behaviour& b, const mox_msgs::msg::MotionCommands& cmd);
  // Once per millisecond.
  void Tick(Behaviour& b);
  // After the Behaviour filled the sample: velocities of the moving joints.
  void FillBasic(Behaviour& b, tavrel_jeb_msgs::msg::AllBasicStreamData& msg);
  // -1: not a command of this model; 0: refused (reason in out); 1: done.
  int Control(Behaviour& b, const std::vector<std::string>& args, std::vector<std::string>& out);

 private:
  struct PrimitiveScript {
    int duration_ms = 200;
    std::string outcome = "ok";  // ok | never | fault
  };

  bool Operational(const Behaviour& b) const;
  bool Permits(const Behaviour& b, int mode) const;
  void StartDecay();
  // The brakes are released: the robot is ready.
  void FinishRelease(Behaviour& b);
  bool SwitchMode(Behaviour& b, int mode);

  // Off until a test asks for this model (any of its control commands), so
  // the plain answers of the wire tests stay as they are.
  bool active_ = false;

  // Safety and enabling.
  int boot_left_ms_ = 0;     // > 0: safety board in STARTUP
  // Brake release time of the enable flow; -1: held until release_brakes,
  // so a test sees the releasing state however late it looks.
  int enable_ms_ = 50;
  bool releasing_ = false;   // brake release under way
  int enable_left_ms_ = -1;  // of it, when timed (-1: held)
  int fault_clear_ms_ = 0;   // time a minor fault takes to clear; -1 never
  int fault_clear_left_ms_ = -1;
  uint16_t state_before_fault_ = 4;

  // Motion.
  std::vector<float> motor_velocity_;
  std::vector<float> decay_from_;
  int decay_ms_ = 100;  // time the joints take to stop after IDLE; -1 never
  int decay_left_ms_ = 0;
  std::vector<float> joint_target_;
  std::vector<float> joint_max_vel_;
  bool joints_travelling_ = false;
  mox_msgs::msg::MotionCommands last_motion_;
  uint64_t motions_applied_ = 0;
  // The real-time joint impedance mode moves the joints through these dynamics.
  JointDynamics dynamics_;
  uint16_t system_state_before_manual_ = 4;

  // Primitives. "Home" drives the joints to home_, "MoveJ" to its "target"
  // (degrees), both at kTravelSpeed, and report their target reached only
  // once the joints are there; "ZeroFTSensor" removes the sensor offset when
  // it finishes.
  std::map<std::string, PrimitiveScript> scripts_;
  std::vector<float> home_ = {0.0f, -0.4f, 0.0f, 1.2f, 0.0f, 0.8f, 0.0f};
  std::string primitive_;
  std::string primitive_params_;
  int primitive_elapsed_ms_ = 0;
  bool primitive_running_ = false;
  int reached_target_ = 0;
  int terminated_ = 0;
  int corrupt_states_left_ = 0;

  // Plans.
  std::string plan_;
  bool plan_running_ = false;
  bool plan_paused_ = false;
  bool breakpoint_mode_ = false;
  int plan_steps_ = 0;

  // Global variables (value texts as the controller reports them).
  std::map<std::string, std::string> globals_;
  std::vector<int> digital_outputs_;

  // Robot information as reported when set: counts, and a joint whose
  // velocity limit reads 0 (-1: none).
  bool info_override_ = false;
  int info_dof_e_ = 0, info_dof_m_ = 7, info_dof_ = 7, info_zero_velocity_joint_ = -1;
};

}  // namespace robot_sim
}  // namespace tavrel
