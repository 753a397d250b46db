// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Cartesian values of a basic stream sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

class BasicCartesianData {
 public:
  BasicCartesianData() = default;
  ~BasicCartesianData() = default;
  BasicCartesianData(const BasicCartesianData&) = default;
  BasicCartesianData(BasicCartesianData&&) = default;
  BasicCartesianData& operator=(const BasicCartesianData&) = default;
  BasicCartesianData& operator=(BasicCartesianData&&) = default;

  bool operator==(const BasicCartesianData& other) const;
  bool operator!=(const BasicCartesianData& other) const { return !(*this == other); }

  void tcp_pose(const std::array<float, 7>& value) { tcp_pose_ = value; }
  void tcp_pose(std::array<float, 7>&& value) { tcp_pose_ = std::move(value); }
  const std::array<float, 7>& tcp_pose() const { return tcp_pose_; }
  std::array<float, 7>& tcp_pose() { return tcp_pose_; }

  void tcp_velocity(const std::array<float, 6>& value) { tcp_velocity_ = value; }
  void tcp_velocity(std::array<float, 6>&& value) { tcp_velocity_ = std::move(value); }
  const std::array<float, 6>& tcp_velocity() const { return tcp_velocity_; }
  std::array<float, 6>& tcp_velocity() { return tcp_velocity_; }

  void flange_pose(const std::array<float, 7>& value) { flange_pose_ = value; }
  void flange_pose(std::array<float, 7>&& value) { flange_pose_ = std::move(value); }
  const std::array<float, 7>& flange_pose() const { return flange_pose_; }
  std::array<float, 7>& flange_pose() { return flange_pose_; }

  void ft_sensor_raw(const std::array<float, 6>& value) { ft_sensor_raw_ = value; }
  void ft_sensor_raw(std::array<float, 6>&& value) { ft_sensor_raw_ = std::move(value); }
  const std::array<float, 6>& ft_sensor_raw() const { return ft_sensor_raw_; }
  std::array<float, 6>& ft_sensor_raw() { return ft_sensor_raw_; }

  void ext_wrench_in_tcp(const std::array<float, 6>& value) { ext_wrench_in_tcp_ = value; }
  void ext_wrench_in_tcp(std::array<float, 6>&& value) { ext_wrench_in_tcp_ = std::move(value); }
  const std::array<float, 6>& ext_wrench_in_tcp() const { return ext_wrench_in_tcp_; }
  std::array<float, 6>& ext_wrench_in_tcp() { return ext_wrench_in_tcp_; }

  void ext_wrench_in_tcp_raw(const std::array<float, 6>& value) { ext_wrench_in_tcp_raw_ = value; }
  void ext_wrench_in_tcp_raw(std::array<float, 6>&& value) { ext_wrench_in_tcp_raw_ = std::move(value); }
  const std::array<float, 6>& ext_wrench_in_tcp_raw() const { return ext_wrench_in_tcp_raw_; }
  std::array<float, 6>& ext_wrench_in_tcp_raw() { return ext_wrench_in_tcp_raw_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const BasicCartesianData& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  std::array<float, 7> tcp_pose_{};
  std::array<float, 6> tcp_velocity_{};
  std::array<float, 7> flange_pose_{};
  std::array<float, 6> ft_sensor_raw_{};
  std::array<float, 6> ext_wrench_in_tcp_{};
  std::array<float, 6> ext_wrench_in_tcp_raw_{};
};

}  // namespace tavrel_jeb_msgs::msg
