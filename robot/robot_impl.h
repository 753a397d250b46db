// Implementation object of tavrel::mox::Robot. Internal: Model, Gripper and
// Device include it to take their share of the robot link.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <tavrel/mox/robot.h>

#include "middleware/pause.h"
#include "robot/robot_rules.h"
#include "robot_link/mox_client.h"

namespace tavrel {
namespace mox {

class Robot::Impl {
 public:
  using RobotModel = robot_rules::RobotModel;

  Impl(const std::string& serial_number, const std::vector<std::string>& network_interface_whitelist,
       bool verbose, bool lite);
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void InitRobotInfo(const RobotModel& model, const std::string& serial_number, RobotInfo& info);

  // ---- guards shared by the operations ----
  uint32_t RawMode() const;
  bool InMode(std::initializer_list<Mode> modes) const;
  // std::logic_error tag + " Robot is not in an applicable control mode".
  void RequireMode(const std::string& tag, std::initializer_list<Mode> modes) const;
  OperationalStatus ReadOperationalStatus() const;
  // std::runtime_error tag + " Robot is not operational: " + status text.
  void RequireOperational(const std::string& tag) const;
  // One operation request; anything but success throws std::runtime_error
  // tag + failure_text.
  void Call(uint16_t id, const std::string& tag, const std::string& long_text = {},
            const std::vector<int>& ints = {}, const std::vector<float>& floats = {},
            const std::vector<std::string>& texts = {},
            const std::string& failure_text = " Failed to deliver the request");
  void WarnOnTimeliness(const std::string& tag) const;
  RobotStates States() const;
  // Standstill of the latest sample, read without copying it.
  bool AtStandstill() const;
  ParamMap ParseEntries(const std::vector<std::string>& entries) const;

  void SwitchMode(Mode mode);

  // Members in the order the robot client describes them.
  const std::array<std::string, 12>& model_names = robot_rules::kModelNames;
  // Shared with Model, Gripper and Device; the link lives until its last holder goes.
  std::shared_ptr<mox_impl::MOXClient> client;
  // Motion-command sequence counter: written and read only by the thread that
  // drives this robot's motion (mode switches and commands).
  uint64_t command_seq = 0;
  RobotModel robot_model = robot_rules::UNKNOWN;
  RobotInfo robot_info;  // written once in the constructor, read-only afterwards
  bool verbose = false;
  bool lite_instance = false;

  // Scratch messages of the streaming commands, reused so a 1 ms cycle does
  // not allocate once the vectors have grown to DoF. Same thread as command_seq.
  mox_msgs::msg::JointCommands stream_torque_cmd;
  mox_msgs::msg::JointCommands stream_position_cmd;
  mox_msgs::msg::CartesianCommands stream_cartesian_cmd;
  // Steady-clock time of the last timeliness warning; same thread as command_seq.
  mutable int64_t last_timeliness_warning_ns = 0;
};

}  // namespace mox
}  // namespace tavrel
