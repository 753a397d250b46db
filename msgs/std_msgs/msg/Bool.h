// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Heartbeat flag of the robot link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace std_msgs::msg {

class Bool {
 public:
  Bool() = default;
  ~Bool() = default;
  Bool(const Bool&) = default;
  Bool(Bool&&) = default;
  Bool& operator=(const Bool&) = default;
  Bool& operator=(Bool&&) = default;

  bool operator==(const Bool& other) const;
  bool operator!=(const Bool& other) const { return !(*this == other); }

  void data(bool value) { data_ = value; }
  bool data() const { return data_; }
  bool& data() { return data_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const Bool& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  bool data_ = false;
};

}  // namespace std_msgs::msg
