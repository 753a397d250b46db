// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
// Per-joint values of a basic stream sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace eprosima::fastcdr {
// Declaring Cdr here keeps the fastcdr headers out of this header, since only references to it
// appear. The .cc file includes the full definition.
class Cdr;
}  // namespace eprosima::fastcdr

namespace tavrel_jeb_msgs::msg {

// Holds twelve float vectors with plain value semantics. Nothing here limits or matches their
// lengths, so keeping each within the 100-element bound used by getMaxCdrSerializedSize is up to
// the caller.
class BasicJointData {
 public:
  // The default state is twelve empty vectors.
  BasicJointData() = default;
  ~BasicJointData() = default;
  // Copying duplicates all twelve vectors.
  BasicJointData(const BasicJointData&) = default;
  // Moving leaves the source's vectors valid but with unspecified contents.
  BasicJointData(BasicJointData&&) = default;
  BasicJointData& operator=(const BasicJointData&) = default;
  BasicJointData& operator=(BasicJointData&&) = default;

  bool operator==(const BasicJointData& other) const;
  // Defined as the negation of operator== so the two can never disagree.
  bool operator!=(const BasicJointData& other) const { return !(*this == other); }

  // The const-reference setter copies the argument; the rvalue overload below moves it, leaving
  // the caller's vector valid but unspecified.
  void link_position(const std::vector<float>& value) { link_position_ = value; }
  void link_position(std::vector<float>&& value) { link_position_ = std::move(value); }
  const std::vector<float>& link_position() const { return link_position_; }
  // The mutable getter returns a reference into this object, valid only while it lives. Resizing
  // through it changes what getCdrSerializedSize returns.
  std::vector<float>& link_position() { return link_position_; }

  void motor_position(const std::vector<float>& value) { motor_position_ = value; }
  void motor_position(std::vector<float>&& value) { motor_position_ = std::move(value); }
  const std::vector<float>& motor_position() const { return motor_position_; }
  std::vector<float>& motor_position() { return motor_position_; }

  void link_velocity(const std::vector<float>& value) { link_velocity_ = value; }
  void link_velocity(std::vector<float>&& value) { link_velocity_ = std::move(value); }
  const std::vector<float>& link_velocity() const { return link_velocity_; }
  std::vector<float>& link_velocity() { return link_velocity_; }

  void motor_velocity(const std::vector<float>& value) { motor_velocity_ = value; }
  void motor_velocity(std::vector<float>&& value) { motor_velocity_ = std::move(value); }
  const std::vector<float>& motor_velocity() const { return motor_velocity_; }
  std::vector<float>& motor_velocity() { return motor_velocity_; }

  void torque(const std::vector<float>& value) { torque_ = value; }
  void torque(std::vector<float>&& value) { torque_ = std::move(value); }
  const std::vector<float>& torque() const { return torque_; }
  std::vector<float>& torque() { return torque_; }

  void torque_dot(const std::vector<float>& value) { torque_dot_ = value; }
  void torque_dot(std::vector<float>&& value) { torque_dot_ = std::move(value); }
  const std::vector<float>& torque_dot() const { return torque_dot_; }
  std::vector<float>& torque_dot() { return torque_dot_; }

  void torque_ext(const std::vector<float>& value) { torque_ext_ = value; }
  void torque_ext(std::vector<float>&& value) { torque_ext_ = std::move(value); }
  const std::vector<float>& torque_ext() const { return torque_ext_; }
  std::vector<float>& torque_ext() { return torque_ext_; }

  void torque_interact(const std::vector<float>& value) { torque_interact_ = value; }
  void torque_interact(std::vector<float>&& value) { torque_interact_ = std::move(value); }
  const std::vector<float>& torque_interact() const { return torque_interact_; }
  std::vector<float>& torque_interact() { return torque_interact_; }

  void torque_des(const std::vector<float>& value) { torque_des_ = value; }
  void torque_des(std::vector<float>&& value) { torque_des_ = std::move(value); }
  const std::vector<float>& torque_des() const { return torque_des_; }
  std::vector<float>& torque_des() { return torque_des_; }

  void temperature(const std::vector<float>& value) { temperature_ = value; }
  void temperature(std::vector<float>&& value) { temperature_ = std::move(value); }
  const std::vector<float>& temperature() const { return temperature_; }
  std::vector<float>& temperature() { return temperature_; }

  void link_contact_force(const std::vector<float>& value) { link_contact_force_ = value; }
  void link_contact_force(std::vector<float>&& value) { link_contact_force_ = std::move(value); }
  const std::vector<float>& link_contact_force() const { return link_contact_force_; }
  std::vector<float>& link_contact_force() { return link_contact_force_; }

  void link_contact_pos(const std::vector<float>& value) { link_contact_pos_ = value; }
  void link_contact_pos(std::vector<float>&& value) { link_contact_pos_ = std::move(value); }
  const std::vector<float>& link_contact_pos() const { return link_contact_pos_; }
  std::vector<float>& link_contact_pos() { return link_contact_pos_; }

  // Largest body from `current_alignment` on, every sequence and string at its bound.
  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);
  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.
  static size_t getCdrSerializedSize(const BasicJointData& data, size_t current_alignment = 0);
  // Writes the fields in the order the .cc lists them. getCdrSerializedSize must report exactly
  // these bytes for the same starting alignment.
  void serialize(eprosima::fastcdr::Cdr& cdr) const;
  // Replaces the fields in wire order; on a stream error the fields read so far keep
  // their new values and the error propagates.
  void deserialize(eprosima::fastcdr::Cdr& cdr);

  // The type has no key fields.
  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }
  // The PubSub wrappers in this code copy this value into m_isGetKeyDefined, and false makes their
  // getKey return false.
  static bool isKeyDefined() { return false; }
  // Writes nothing, which matches getKeyMaxCdrSerializedSize adding zero bytes.
  void serializeKey(eprosima::fastcdr::Cdr&) const {}

 private:
  // The declaration order matches the order the .cc lists the fields. Because the .cc names each
  // field explicitly, reordering the declarations alone does not change the wire layout.
  std::vector<float> link_position_;
  std::vector<float> motor_position_;
  std::vector<float> link_velocity_;
  std::vector<float> motor_velocity_;
  std::vector<float> torque_;
  std::vector<float> torque_dot_;
  std::vector<float> torque_ext_;
  std::vector<float> torque_interact_;
  std::vector<float> torque_des_;
  std::vector<float> temperature_;
  std::vector<float> link_contact_force_;
  std::vector<float> link_contact_pos_;
};

}  // namespace tavrel_jeb_msgs::msg
