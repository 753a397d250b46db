// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Joint-space part of a motion-command sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

class JointCommands {
 public:
  JointCommands() = default;
  ~JointCommands() = default;
  JointCommands(const JointCommands&) = default;
  JointCommands(JointCommands&&) = default;
  JointCommands& operator=(const JointCommands&) = default;
  JointCommands& operator=(JointCommands&&) = default;

  bool operator==(const JointCommands& other) const;
  bool operator!=(const JointCommands& other) const { return !(*this == other); }

  void torque(const std::vector<float>& value) { torque_ = value; }
  void torque(std::vector<float>&& value) { torque_ = std::move(value); }
  const std::vector<float>& torque() const { return torque_; }
  std::vector<float>& torque() { return torque_; }

  void position(const std::vector<float>& value) { position_ = value; }
  void position(std::vector<float>&& value) { position_ = std::move(value); }
  const std::vector<float>& position() const { return position_; }
  std::vector<float>& position() { return position_; }

  void velocity(const std::vector<float>& value) { velocity_ = value; }
  void velocity(std::vector<float>&& value) { velocity_ = std::move(value); }
  const std::vector<float>& velocity() const { return velocity_; }
  std::vector<float>& velocity() { return velocity_; }

  void acceleration(const std::vector<float>& value) { acceleration_ = value; }
  void acceleration(std::vector<float>&& value) { acceleration_ = std::move(value); }
  const std::vector<float>& acceleration() const { return acceleration_; }
  std::vector<float>& acceleration() { return acceleration_; }

  void max_vel(const std::vector<float>& value) { max_vel_ = value; }
  void max_vel(std::vector<float>&& value) { max_vel_ = std::move(value); }
  const std::vector<float>& max_vel() const { return max_vel_; }
  std::vector<float>& max_vel() { return max_vel_; }

  void max_acc(const std::vector<float>& value) { max_acc_ = value; }
  void max_acc(std::vector<float>&& value) { max_acc_ = std::move(value); }
  const std::vector<float>& max_acc() const { return max_acc_; }
  std::vector<float>& max_acc() { return max_acc_; }

  void friction_comp_scale(float value) { friction_comp_scale_ = value; }
  float friction_comp_scale() const { return friction_comp_scale_; }
  float& friction_comp_scale() { return friction_comp_scale_; }

  void disable_gravity_comp(bool value) { disable_gravity_comp_ = value; }
  bool disable_gravity_comp() const { return disable_gravity_comp_; }
  bool& disable_gravity_comp() { return disable_gravity_comp_; }

  void disable_soft_limit(bool value) { disable_soft_limit_ = value; }
  bool disable_soft_limit() const { return disable_soft_limit_; }
  bool& disable_soft_limit() { return disable_soft_limit_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const JointCommands& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  std::vector<float> torque_;
  std::vector<float> position_;
  std::vector<float> velocity_;
  std::vector<float> acceleration_;
  std::vector<float> max_vel_;
  std::vector<float> max_acc_;
  float friction_comp_scale_ = 0.0f;
  bool disable_gravity_comp_ = false;
  bool disable_soft_limit_ = false;
};

}  // namespace mox_msgs::msg
