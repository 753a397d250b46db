// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Controller status inside a real-time state sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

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

  void program_running(bool value) { program_running_ = value; }
  bool program_running() const { return program_running_; }
  bool& program_running() { return program_running_; }

  void timeliness_failures(uint64_t value) { timeliness_failures_ = value; }
  uint64_t timeliness_failures() const { return timeliness_failures_; }
  uint64_t& timeliness_failures() { return timeliness_failures_; }

  void ctrl_mode(uint16_t value) { ctrl_mode_ = value; }
  uint16_t ctrl_mode() const { return ctrl_mode_; }
  uint16_t& ctrl_mode() { return ctrl_mode_; }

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
  bool program_running_ = false;
  uint64_t timeliness_failures_ = 0;
  uint16_t ctrl_mode_ = 0;
};

}  // namespace mox_msgs::msg
