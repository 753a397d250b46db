// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Desired joint values of an extra stream sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

class ExtraJointData {
 public:
  ExtraJointData() = default;
  ~ExtraJointData() = default;
  ExtraJointData(const ExtraJointData&) = default;
  ExtraJointData(ExtraJointData&&) = default;
  ExtraJointData& operator=(const ExtraJointData&) = default;
  ExtraJointData& operator=(ExtraJointData&&) = default;

  bool operator==(const ExtraJointData& other) const;
  bool operator!=(const ExtraJointData& other) const { return !(*this == other); }

  void position_des(const std::vector<float>& value) { position_des_ = value; }
  void position_des(std::vector<float>&& value) { position_des_ = std::move(value); }
  const std::vector<float>& position_des() const { return position_des_; }
  std::vector<float>& position_des() { return position_des_; }

  void velocity_des(const std::vector<float>& value) { velocity_des_ = value; }
  void velocity_des(std::vector<float>&& value) { velocity_des_ = std::move(value); }
  const std::vector<float>& velocity_des() const { return velocity_des_; }
  std::vector<float>& velocity_des() { return velocity_des_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const ExtraJointData& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  std::vector<float> position_des_;
  std::vector<float> velocity_des_;
};

}  // namespace tavrel_jeb_msgs::msg
