// Implementation object of tavrel::mox::Robot. Internal: Model, Gripper and
// Device include it to take their share of the robot link.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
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
  // Why the robot cannot be operational whatever its last states say: the
  // link is not connected or the basic states stopped arriving. nullptr
  // while the link is healthy, and always for a lite instance, whose link
  // never connects.
  const char* LinkFault() const;
  // UNKNOWN while LinkFault() names a cause, else mapped from the latest states.
  OperationalStatus ReadOperationalStatus() const;
  // tag + " Robot is not operational: " + status text, and the link's fault
  // in parentheses when there is one.
  std::string NotOperationalText(const std::string& tag) const;
  // std::runtime_error with NotOperationalText(tag).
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

  // Stamps the held motion-commands message with the next sequence number and
  // publishes it; `store(seq)` puts the command into the held message. Runs
  // under command_mutex, so commands from two threads and mode switches never
  // interleave inside the held message or the counter.
  template <typename Store>
  ZelSt SendCommand(Store&& store) {
    std::lock_guard<std::mutex> lock(command_mutex);
    ++command_seq;
    store(command_seq);
    return client->motion_cmds_pub.Publish();
  }

  // Members in the order the robot client describes them.
  const std::array<std::string, 12>& model_names = robot_rules::kModelNames;
  // Shared with Model, Gripper and Device; the link lives until its last holder goes.
  std::shared_ptr<mox_impl::MOXClient> client;
  // Guards command_seq, the scratch messages below and the link's held
  // motion-commands message. Uncontended while one thread drives the robot;
  // held for one command's fill and publish, never across a wait.
  mutable std::mutex command_mutex;
  // Motion-command sequence counter; under command_mutex.
  uint64_t command_seq = 0;
  RobotModel robot_model = robot_rules::UNKNOWN;
  RobotInfo robot_info;  // written once in the constructor, read-only afterwards
  bool verbose = false;
  bool lite_instance = false;

  // Scratch messages of the streaming commands, reused so a 1 ms cycle does
  // not allocate once the vectors have grown to DoF; under command_mutex.
  mox_msgs::msg::JointCommands stream_torque_cmd;
  mox_msgs::msg::JointCommands stream_position_cmd;
  mox_msgs::msg::CartesianCommands stream_cartesian_cmd;
  // Steady-clock time of the last timeliness warning; any commanding thread.
  mutable std::atomic<int64_t> last_timeliness_warning_ns{0};
};

}  // namespace mox
}  // namespace tavrel
