// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Desired Cartesian values of an extra stream sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

class ExtraCartesianData {
 public:
  ExtraCartesianData() = default;
  ~ExtraCartesianData() = default;
  ExtraCartesianData(const ExtraCartesianData&) = default;
  ExtraCartesianData(ExtraCartesianData&&) = default;
  ExtraCartesianData& operator=(const ExtraCartesianData&) = default;
  ExtraCartesianData& operator=(ExtraCartesianData&&) = default;

  bool operator==(const ExtraCartesianData& other) const;
  bool operator!=(const ExtraCartesianData& other) const { return !(*this == other); }

  void tcp_pose_des(const std::array<float, 7>& value) { tcp_pose_des_ = value; }
  void tcp_pose_des(std::array<float, 7>&& value) { tcp_pose_des_ = std::move(value); }
  const std::array<float, 7>& tcp_pose_des() const { return tcp_pose_des_; }
  std::array<float, 7>& tcp_pose_des() { return tcp_pose_des_; }

  void tcp_velocity_des(const std::array<float, 6>& value) { tcp_velocity_des_ = value; }
  void tcp_velocity_des(std::array<float, 6>&& value) { tcp_velocity_des_ = std::move(value); }
  const std::array<float, 6>& tcp_velocity_des() const { return tcp_velocity_des_; }
  std::array<float, 6>& tcp_velocity_des() { return tcp_velocity_des_; }

  void wrench_des_in_ctrl_frame(const std::array<float, 6>& value) { wrench_des_in_ctrl_frame_ = value; }
  void wrench_des_in_ctrl_frame(std::array<float, 6>&& value) { wrench_des_in_ctrl_frame_ = std::move(value); }
  const std::array<float, 6>& wrench_des_in_ctrl_frame() const { return wrench_des_in_ctrl_frame_; }
  std::array<float, 6>& wrench_des_in_ctrl_frame() { return wrench_des_in_ctrl_frame_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const ExtraCartesianData& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  std::array<float, 7> tcp_pose_des_{};
  std::array<float, 6> tcp_velocity_des_{};
  std::array<float, 6> wrench_des_in_ctrl_frame_{};
};

}  // namespace tavrel_jeb_msgs::msg
