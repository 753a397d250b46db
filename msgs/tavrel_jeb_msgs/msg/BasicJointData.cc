// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/BasicJointData.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// std::vector operator== compares lengths first, so two samples whose vectors differ only in
// length compare unequal.
bool BasicJointData::operator==(const BasicJointData& other) const {
  return link_position_ == other.link_position_ &&
         motor_position_ == other.motor_position_ &&
         link_velocity_ == other.link_velocity_ &&
         motor_velocity_ == other.motor_velocity_ &&
         torque_ == other.torque_ &&
         torque_dot_ == other.torque_dot_ &&
         torque_ext_ == other.torque_ext_ &&
         torque_interact_ == other.torque_interact_ &&
         torque_des_ == other.torque_des_ &&
         temperature_ == other.temperature_ &&
         link_contact_force_ == other.link_contact_force_ &&
         link_contact_pos_ == other.link_contact_pos_;
}

// Every one of the twelve float sequences is counted at a bound of 100 elements of 4 bytes. The
// vectors themselves accept any length, so a sample stays within this maximum only while each
// vector holds at most 100 elements.
size_t BasicJointData::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  // Each call moves the offset past one sequence, and the next call starts from there. Padding
  // before a sequence therefore depends on how long the previous one was.
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  return offset - current_alignment;
}

// Uses each vector's current element count in place of the bound. An empty vector is passed as
// count 0, and its sequence still goes through the same offset step.
size_t BasicJointData::getCdrSerializedSize(const BasicJointData& data, size_t current_alignment) {
  size_t offset = current_alignment;
  // The field order in this chain must match serialize() exactly, or the computed size stops
  // describing the written bytes.
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.link_position_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.motor_position_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.link_velocity_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.motor_velocity_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.torque_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.torque_dot_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.torque_ext_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.torque_interact_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.torque_des_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.temperature_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.link_contact_force_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.link_contact_pos_.size());
  return offset - current_alignment;
}

// Each field is written through WriteSequence, and the call order is the wire layout shared with
// deserialize() and both size functions.
void BasicJointData::serialize(eprosima::fastcdr::Cdr& cdr) const {
  tavrel::msgs::WriteSequence(cdr, link_position_);
  tavrel::msgs::WriteSequence(cdr, motor_position_);
  tavrel::msgs::WriteSequence(cdr, link_velocity_);
  tavrel::msgs::WriteSequence(cdr, motor_velocity_);
  tavrel::msgs::WriteSequence(cdr, torque_);
  tavrel::msgs::WriteSequence(cdr, torque_dot_);
  tavrel::msgs::WriteSequence(cdr, torque_ext_);
  tavrel::msgs::WriteSequence(cdr, torque_interact_);
  tavrel::msgs::WriteSequence(cdr, torque_des_);
  tavrel::msgs::WriteSequence(cdr, temperature_);
  tavrel::msgs::WriteSequence(cdr, link_contact_force_);
  tavrel::msgs::WriteSequence(cdr, link_contact_pos_);
}

// ReadSequence fills each vector in the order serialize() wrote them, replacing its previous
// contents.
void BasicJointData::deserialize(eprosima::fastcdr::Cdr& cdr) {
  tavrel::msgs::ReadSequence(cdr, link_position_);
  tavrel::msgs::ReadSequence(cdr, motor_position_);
  tavrel::msgs::ReadSequence(cdr, link_velocity_);
  tavrel::msgs::ReadSequence(cdr, motor_velocity_);
  tavrel::msgs::ReadSequence(cdr, torque_);
  tavrel::msgs::ReadSequence(cdr, torque_dot_);
  tavrel::msgs::ReadSequence(cdr, torque_ext_);
  tavrel::msgs::ReadSequence(cdr, torque_interact_);
  tavrel::msgs::ReadSequence(cdr, torque_des_);
  tavrel::msgs::ReadSequence(cdr, temperature_);
  tavrel::msgs::ReadSequence(cdr, link_contact_force_);
  // The last field read; any bytes after it in the stream are left unread by this method.
  tavrel::msgs::ReadSequence(cdr, link_contact_pos_);
}

}  // namespace tavrel_jeb_msgs::msg
