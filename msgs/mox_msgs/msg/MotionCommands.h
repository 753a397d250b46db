// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Motion-command sample published every control cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "msgs/mox_msgs/msg/CartesianCommands.h"
#include "msgs/mox_msgs/msg/JointCommands.h"

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

class MotionCommands {
 public:
  MotionCommands() = default;
  ~MotionCommands() = default;
  MotionCommands(const MotionCommands&) = default;
  MotionCommands(MotionCommands&&) = default;
  MotionCommands& operator=(const MotionCommands&) = default;
  MotionCommands& operator=(MotionCommands&&) = default;

  bool operator==(const MotionCommands& other) const;
  bool operator!=(const MotionCommands& other) const { return !(*this == other); }

  void sequence_num(uint64_t value) { sequence_num_ = value; }
  uint64_t sequence_num() const { return sequence_num_; }
  uint64_t& sequence_num() { return sequence_num_; }

  void joint_commands(const JointCommands& value) { joint_commands_ = value; }
  void joint_commands(JointCommands&& value) { joint_commands_ = std::move(value); }
  const JointCommands& joint_commands() const { return joint_commands_; }
  JointCommands& joint_commands() { return joint_commands_; }

  void cartesian_commands(const CartesianCommands& value) { cartesian_commands_ = value; }
  void cartesian_commands(CartesianCommands&& value) { cartesian_commands_ = std::move(value); }
  const CartesianCommands& cartesian_commands() const { return cartesian_commands_; }
  CartesianCommands& cartesian_commands() { return cartesian_commands_; }

  void cartesian_multi_commands(const std::vector<CartesianCommands>& value) { cartesian_multi_commands_ = value; }
  void cartesian_multi_commands(std::vector<CartesianCommands>&& value) { cartesian_multi_commands_ = std::move(value); }
  const std::vector<CartesianCommands>& cartesian_multi_commands() const { return cartesian_multi_commands_; }
  std::vector<CartesianCommands>& cartesian_multi_commands() { return cartesian_multi_commands_; }

  void joint_multi_positions(const std::vector<std::vector<float>>& value) { joint_multi_positions_ = value; }
  void joint_multi_positions(std::vector<std::vector<float>>&& value) { joint_multi_positions_ = std::move(value); }
  const std::vector<std::vector<float>>& joint_multi_positions() const { return joint_multi_positions_; }
  std::vector<std::vector<float>>& joint_multi_positions() { return joint_multi_positions_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const MotionCommands& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  uint64_t sequence_num_ = 0;
  JointCommands joint_commands_;
  CartesianCommands cartesian_commands_;
  std::vector<CartesianCommands> cartesian_multi_commands_;
  std::vector<std::vector<float>> joint_multi_positions_;
};

}  // namespace mox_msgs::msg
