// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Controller status inside a basic stream sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

class SystemStatus {
 public:
  SystemStatus() = default;
  ~SystemStatus() = default;
  SystemStatus(const SystemStatus&) = default;
  SystemStatus(SystemStatus&&) = default;
  SystemStatus& operator=(const SystemStatus&) = default;
  SystemStatus& operator=(SystemStatus&&) = default;

  bool operator==(const SystemStatus& other) const;
  bool operator!=(const SystemStatus& other) const { return !(*this == other); }

  void system_state(uint16_t value) { system_state_ = value; }
  uint16_t system_state() const { return system_state_; }
  uint16_t& system_state() { return system_state_; }

  void safety_state(int16_t value) { safety_state_ = value; }
  int16_t safety_state() const { return safety_state_; }
  int16_t& safety_state() { return safety_state_; }

  void safety_inputs(const std::array<bool, 8>& value) { safety_inputs_ = value; }
  void safety_inputs(std::array<bool, 8>&& value) { safety_inputs_ = std::move(value); }
  const std::array<bool, 8>& safety_inputs() const { return safety_inputs_; }
  std::array<bool, 8>& safety_inputs() { return safety_inputs_; }

  void digital_inputs(const std::array<bool, 18>& value) { digital_inputs_ = value; }
  void digital_inputs(std::array<bool, 18>&& value) { digital_inputs_ = std::move(value); }
  const std::array<bool, 18>& digital_inputs() const { return digital_inputs_; }
  std::array<bool, 18>& digital_inputs() { return digital_inputs_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const SystemStatus& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  uint16_t system_state_ = 0;
  int16_t safety_state_ = 0;
  std::array<bool, 8> safety_inputs_{};
  std::array<bool, 18> digital_inputs_{};
};

}  // namespace tavrel_jeb_msgs::msg
