// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Real-time state sample the robot server streams every cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "msgs/mox_msgs/msg/GripperStates.h"
#include "msgs/mox_msgs/msg/SystemStatus.h"

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

class RealtimeStates {
 public:
  RealtimeStates() = default;
  ~RealtimeStates() = default;
  RealtimeStates(const RealtimeStates&) = default;
  RealtimeStates(RealtimeStates&&) = default;
  RealtimeStates& operator=(const RealtimeStates&) = default;
  RealtimeStates& operator=(RealtimeStates&&) = default;

  bool operator==(const RealtimeStates& other) const;
  bool operator!=(const RealtimeStates& other) const { return !(*this == other); }

  void system_status(const SystemStatus& value) { system_status_ = value; }
  void system_status(SystemStatus&& value) { system_status_ = std::move(value); }
  const SystemStatus& system_status() const { return system_status_; }
  SystemStatus& system_status() { return system_status_; }

  void gripper_states(const GripperStates& value) { gripper_states_ = value; }
  void gripper_states(GripperStates&& value) { gripper_states_ = std::move(value); }
  const GripperStates& gripper_states() const { return gripper_states_; }
  GripperStates& gripper_states() { return gripper_states_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const RealtimeStates& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  SystemStatus system_status_;
  GripperStates gripper_states_;
};

}  // namespace mox_msgs::msg
