// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Cartesian part of a motion-command sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

class CartesianCommands {
 public:
  CartesianCommands() = default;
  ~CartesianCommands() = default;
  CartesianCommands(const CartesianCommands&) = default;
  CartesianCommands(CartesianCommands&&) = default;
  CartesianCommands& operator=(const CartesianCommands&) = default;
  CartesianCommands& operator=(CartesianCommands&&) = default;

  bool operator==(const CartesianCommands& other) const;
  bool operator!=(const CartesianCommands& other) const { return !(*this == other); }

  void pose(const std::array<float, 7>& value) { pose_ = value; }
  void pose(std::array<float, 7>&& value) { pose_ = std::move(value); }
  const std::array<float, 7>& pose() const { return pose_; }
  std::array<float, 7>& pose() { return pose_; }

  void wrench(const std::array<float, 6>& value) { wrench_ = value; }
  void wrench(std::array<float, 6>&& value) { wrench_ = std::move(value); }
  const std::array<float, 6>& wrench() const { return wrench_; }
  std::array<float, 6>& wrench() { return wrench_; }

  void velocity(const std::array<float, 6>& value) { velocity_ = value; }
  void velocity(std::array<float, 6>&& value) { velocity_ = std::move(value); }
  const std::array<float, 6>& velocity() const { return velocity_; }
  std::array<float, 6>& velocity() { return velocity_; }

  void acceleration(const std::array<float, 6>& value) { acceleration_ = value; }
  void acceleration(std::array<float, 6>&& value) { acceleration_ = std::move(value); }
  const std::array<float, 6>& acceleration() const { return acceleration_; }
  std::array<float, 6>& acceleration() { return acceleration_; }

  void max_linear_vel(float value) { max_linear_vel_ = value; }
  float max_linear_vel() const { return max_linear_vel_; }
  float& max_linear_vel() { return max_linear_vel_; }

  void max_angular_vel(float value) { max_angular_vel_ = value; }
  float max_angular_vel() const { return max_angular_vel_; }
  float& max_angular_vel() { return max_angular_vel_; }

  void max_linear_acc(float value) { max_linear_acc_ = value; }
  float max_linear_acc() const { return max_linear_acc_; }
  float& max_linear_acc() { return max_linear_acc_; }

  void max_angular_acc(float value) { max_angular_acc_ = value; }
  float max_angular_acc() const { return max_angular_acc_; }
  float& max_angular_acc() { return max_angular_acc_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const CartesianCommands& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  std::array<float, 7> pose_{};
  std::array<float, 6> wrench_{};
  std::array<float, 6> velocity_{};
  std::array<float, 6> acceleration_{};
  float max_linear_vel_ = 0.0f;
  float max_angular_vel_ = 0.0f;
  float max_linear_acc_ = 0.0f;
  float max_angular_acc_ = 0.0f;
};

}  // namespace mox_msgs::msg
