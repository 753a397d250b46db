// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Tool description carried by operation requests and replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <string>
#include <utility>

namespace eprosima::fastcdr {
class Cdr;
}  // namespace eprosima::fastcdr

namespace mox_msgs::msg {

class ToolParams {
 public:
  ToolParams() = default;
  ~ToolParams() = default;
  ToolParams(const ToolParams&) = default;
  ToolParams(ToolParams&&) = default;
  ToolParams& operator=(const ToolParams&) = default;
  ToolParams& operator=(ToolParams&&) = default;

  bool operator==(const ToolParams& other) const;
  bool operator!=(const ToolParams& other) const { return !(*this == other); }

  void name(const std::string& value) { name_ = value; }
  void name(std::string&& value) { name_ = std::move(value); }
  const std::string& name() const { return name_; }
  std::string& name() { return name_; }

  void mass(float value) { mass_ = value; }
  float mass() const { return mass_; }
  float& mass() { return mass_; }

  void CoM(const std::array<float, 3>& value) { CoM_ = value; }
  void CoM(std::array<float, 3>&& value) { CoM_ = std::move(value); }
  const std::array<float, 3>& CoM() const { return CoM_; }
  std::array<float, 3>& CoM() { return CoM_; }

  void inertia(const std::array<float, 6>& value) { inertia_ = value; }
  void inertia(std::array<float, 6>&& value) { inertia_ = std::move(value); }
  const std::array<float, 6>& inertia() const { return inertia_; }
  std::array<float, 6>& inertia() { return inertia_; }

  void tcp_location(const std::array<float, 7>& value) { tcp_location_ = value; }
  void tcp_location(std::array<float, 7>&& value) { tcp_location_ = std::move(value); }
  const std::array<float, 7>& tcp_location() const { return tcp_location_; }
  std::array<float, 7>& tcp_location() { return tcp_location_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const ToolParams& data, size_t current_alignment = 0);
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  static bool isKeyDefined() { return false; }
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  std::string name_;
  float mass_ = 0.0f;
  std::array<float, 3> CoM_{};
  std::array<float, 6> inertia_{};
  std::array<float, 7> tcp_location_{};
};

}  // namespace mox_msgs::msg
