// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Basic state stream sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "msgs/builtin_interfaces/msg/Time.h"
#include "msgs/tavrel_jeb_msgs/msg/BasicCartesianData.h"
#include "msgs/tavrel_jeb_msgs/msg/BasicJointData.h"
#include "msgs/tavrel_jeb_msgs/msg/SystemStatus.h"

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

class AllBasicStreamData {
 public:
  AllBasicStreamData() = default;
  ~AllBasicStreamData() = default;
  AllBasicStreamData(const AllBasicStreamData&) = default;
  AllBasicStreamData(AllBasicStreamData&&) = default;
  AllBasicStreamData& operator=(const AllBasicStreamData&) = default;
  AllBasicStreamData& operator=(AllBasicStreamData&&) = default;

  bool operator==(const AllBasicStreamData& other) const;
  bool operator!=(const AllBasicStreamData& other) const { return !(*this == other); }

  void system_status(const SystemStatus& value) { system_status_ = value; }
  void system_status(SystemStatus&& value) { system_status_ = std::move(value); }
  const SystemStatus& system_status() const { return system_status_; }
  SystemStatus& system_status() { return system_status_; }

  void joint(const BasicJointData& value) { joint_ = value; }
  void joint(BasicJointData&& value) { joint_ = std::move(value); }
  const BasicJointData& joint() const { return joint_; }
  BasicJointData& joint() { return joint_; }

  void cartesian(const BasicCartesianData& value) { cartesian_ = value; }
  void cartesian(BasicCartesianData&& value) { cartesian_ = std::move(value); }
  const BasicCartesianData& cartesian() const { return cartesian_; }
  BasicCartesianData& cartesian() { return cartesian_; }

  void server_time(const builtin_interfaces::msg::Time& value) { server_time_ = value; }
  void server_time(builtin_interfaces::msg::Time&& value) { server_time_ = std::move(value); }
  const builtin_interfaces::msg::Time& server_time() const { return server_time_; }
  builtin_interfaces::msg::Time& server_time() { return server_time_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const AllBasicStreamData& data, size_t current_alignment = 0);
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
  BasicJointData joint_;
  BasicCartesianData cartesian_;
  builtin_interfaces::msg::Time server_time_;
};

}  // namespace tavrel_jeb_msgs::msg
