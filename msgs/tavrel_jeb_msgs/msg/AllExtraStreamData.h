// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Stream sample of desired values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "msgs/tavrel_jeb_msgs/msg/ExtraCartesianData.h"
#include "msgs/tavrel_jeb_msgs/msg/ExtraJointData.h"

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

class AllExtraStreamData {
 public:
  AllExtraStreamData() = default;
  ~AllExtraStreamData() = default;
  AllExtraStreamData(const AllExtraStreamData&) = default;
  AllExtraStreamData(AllExtraStreamData&&) = default;
  AllExtraStreamData& operator=(const AllExtraStreamData&) = default;
  AllExtraStreamData& operator=(AllExtraStreamData&&) = default;

  bool operator==(const AllExtraStreamData& other) const;
  bool operator!=(const AllExtraStreamData& other) const { return !(*this == other); }

  void joint(const ExtraJointData& value) { joint_ = value; }
  void joint(ExtraJointData&& value) { joint_ = std::move(value); }
  const ExtraJointData& joint() const { return joint_; }
  ExtraJointData& joint() { return joint_; }

  void cartesian(const ExtraCartesianData& value) { cartesian_ = value; }
  void cartesian(ExtraCartesianData&& value) { cartesian_ = std::move(value); }
  const ExtraCartesianData& cartesian() const { return cartesian_; }
  ExtraCartesianData& cartesian() { return cartesian_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const AllExtraStreamData& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  ExtraJointData joint_;
  ExtraCartesianData cartesian_;
};

}  // namespace tavrel_jeb_msgs::msg
