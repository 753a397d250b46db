// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Gripper state inside a real-time state sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

class GripperStates {
 public:
  GripperStates() = default;
  ~GripperStates() = default;
  GripperStates(const GripperStates&) = default;
  GripperStates(GripperStates&&) = default;
  GripperStates& operator=(const GripperStates&) = default;
  GripperStates& operator=(GripperStates&&) = default;

  bool operator==(const GripperStates& other) const;
  bool operator!=(const GripperStates& other) const { return !(*this == other); }

  void width(float value) { width_ = value; }
  float width() const { return width_; }
  float& width() { return width_; }

  void force(float value) { force_ = value; }
  float force() const { return force_; }
  float& force() { return force_; }

  void is_moving(bool value) { is_moving_ = value; }
  bool is_moving() const { return is_moving_; }
  bool& is_moving() { return is_moving_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const GripperStates& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  float width_ = 0.0f;
  float force_ = 0.0f;
  bool is_moving_ = false;
};

}  // namespace mox_msgs::msg
