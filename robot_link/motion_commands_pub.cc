/*
 * Keeps one MotionCommands message that the setters fill and Publish writes through the real-time
 * publisher. SetJointCommands replaces only the joint part, while the two Cartesian setters each
 * reset the other's fields; Clear resets everything. Publish reports a fault when the publisher is
 * missing or the write fails, and it rate-limits the error lines.
 */
#include "robot_link/motion_commands_pub.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "middleware/pause.h"
#include "robot_link/topics.h"

namespace tavrel {
namespace mox_impl {

ZelSt MotionCommandsPub::Init(const middleware2::RealtimeUdpNode& node, const std::string& suffix) {
  const std::string topic = kMotionCommandsTopicPrefix + suffix;
  spdlog::debug("[tavrel::mox::Robot] Creating publisher on topic: {}", topic);
  auto pub = std::make_shared<middleware2::FastDDSPublisher<mox_msgs::msg::MotionCommandsPubSubType>>(
      node.participant, topic);
  pub->InitializeRealtimeSocketProfile(true);
  middleware2::PauseMs(100);
  // Assigned only after setup, so a Publish before Init finishes sees no publisher and returns a
  // fault.
  publisher = std::move(pub);
  return _MakeZelState(kZelOk);
}

// The Cartesian fields keep whatever an earlier setter left there; only Clear or a Cartesian
// setter changes them.
void MotionCommandsPub::SetJointCommands(const mox_msgs::msg::JointCommands& cmd,
                                         uint64_t sequence_num) {
  msg_.sequence_num(sequence_num);
  msg_.joint_commands() = cmd;  // copy-assign reuses the held vectors' storage
}

void MotionCommandsPub::SetCartesianCommands(const mox_msgs::msg::CartesianCommands& cmd,
                                             uint64_t sequence_num) {
  msg_.sequence_num(sequence_num);
  msg_.cartesian_commands() = cmd;
  // Single and multi Cartesian commands exclude each other: this setter empties both multi lists,
  // and the multi setter resets the single command to its default.
  msg_.cartesian_multi_commands().clear();
  msg_.joint_multi_positions().clear();
}

void MotionCommandsPub::SetCartesianMultiCommands(
    const std::vector<mox_msgs::msg::CartesianCommands>& cmds,
    const std::vector<std::vector<float>>& joint_positions, uint64_t sequence_num) {
  msg_.sequence_num(sequence_num);
  msg_.cartesian_commands() = mox_msgs::msg::CartesianCommands();
  msg_.cartesian_multi_commands() = cmds;
  msg_.joint_multi_positions() = joint_positions;
}

void MotionCommandsPub::Clear() { msg_ = mox_msgs::msg::MotionCommands(); }

ZelSt MotionCommandsPub::Publish() {
  // Short-circuit order means a missing publisher or writer counts as a failure rather than being
  // dereferenced.
  if (publisher && publisher->writer != nullptr && publisher->writer->write(&msg_)) {
    return _MakeZelState(kZelOk);
  }
  // A writer that keeps failing would otherwise log on every 1 ms cycle: the
  // first failure is logged at once, then at most one line a second.
  const auto now = std::chrono::steady_clock::now();
  ++unlogged_failures_;
  // A default time_point means nothing has been logged yet. At one failure per 1 ms, the failure
  // at 0 ms logs alone and the counter restarts; the thousandth failure after it, at 1000 ms, logs
  // "(1000 failures)".
  if (last_failure_log_ == std::chrono::steady_clock::time_point() ||
      now - last_failure_log_ >= std::chrono::seconds(1)) {
    if (unlogged_failures_ > 1) {
      spdlog::error("[tavrel::mox::Robot] Failed to publish motion commands message ({} failures)",
                    unlogged_failures_);
    } else {
      spdlog::error("[tavrel::mox::Robot] Failed to publish motion commands message");
    }
    last_failure_log_ = now;
    unlogged_failures_ = 0;
  }
  return _MakeZelState(kZelFault);
}

}  // namespace mox_impl
}  // namespace tavrel
