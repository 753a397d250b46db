// The only path of streamed motion commands to the robot: one held message,
// filled by a setter and written synchronously on the caller's thread.
// No lock of its own: the robot client serialises every use under its
// command lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tavrel/base/status.h>

#include "middleware/nodes.h"
#include "middleware/publisher.h"
#include "robot_link/messages.h"

namespace tavrel {
namespace mox_impl {

class MotionCommandsPub {
 public:
  MotionCommandsPub() = default;
  virtual ~MotionCommandsPub() = default;
  MotionCommandsPub(const MotionCommandsPub&) = delete;
  MotionCommandsPub& operator=(const MotionCommandsPub&) = delete;

  ZelSt Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix);

  void SetJointCommands(const mox_msgs::msg::JointCommands& cmd, uint64_t sequence_num);
  void SetCartesianCommands(const mox_msgs::msg::CartesianCommands& cmd, uint64_t sequence_num);
  void SetCartesianMultiCommands(const std::vector<mox_msgs::msg::CartesianCommands>& cmds,
                                 const std::vector<std::vector<float>>& joint_positions,
                                 uint64_t sequence_num);
  void Clear();
  ZelSt Publish();

  // What the next Publish sends (read-only view for callers and tests).
  const mox_msgs::msg::MotionCommands& held_message() const { return msg_; }

  std::shared_ptr<middleware2::FastDDSPublisher<mox_msgs::msg::MotionCommandsPubSubType>> publisher;

 private:
  mox_msgs::msg::MotionCommands msg_;  // one caller at a time (the robot's command lock)
  std::chrono::steady_clock::time_point last_failure_log_{};  // likewise
  uint64_t unlogged_failures_ = 0;                             // likewise
};

}  // namespace mox_impl
}  // namespace tavrel
