// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Server time stamp carried by the basic state stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace builtin_interfaces::msg {

class Time {
 public:
  Time() = default;
  ~Time() = default;
  Time(const Time&) = default;
  Time(Time&&) = default;
  Time& operator=(const Time&) = default;
  Time& operator=(Time&&) = default;

  bool operator==(const Time& other) const;
  bool operator!=(const Time& other) const { return !(*this == other); }

  void sec(int32_t value) { sec_ = value; }
  int32_t sec() const { return sec_; }
  int32_t& sec() { return sec_; }

  void nanosec(uint32_t value) { nanosec_ = value; }
  uint32_t nanosec() const { return nanosec_; }
  uint32_t& nanosec() { return nanosec_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const Time& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  int32_t sec_ = 0;
  uint32_t nanosec_ = 0;
};

}  // namespace builtin_interfaces::msg
