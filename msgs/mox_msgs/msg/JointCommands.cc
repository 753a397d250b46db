// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/JointCommands.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Vectors compare length first, so commands for different joint counts are never equal; float
// entries compare by ==, so any NaN makes the samples unequal.
bool JointCommands::operator==(const JointCommands& other) const {
  return torque_ == other.torque_ &&
         position_ == other.position_ &&
         velocity_ == other.velocity_ &&
         acceleration_ == other.acceleration_ &&
         max_vel_ == other.max_vel_ &&
         max_acc_ == other.max_acc_ &&
         friction_comp_scale_ == other.friction_comp_scale_ &&
         disable_gravity_comp_ == other.disable_gravity_comp_ &&
         disable_soft_limit_ == other.disable_soft_limit_;
}

// Each of the six sequences is sized at its bound of 100 floats: a 4-byte count plus 400 bytes,
// 404 each. From offset 0 that reaches 2424, the float brings it to 2428 and the two bools to
// 2430.
size_t JointCommands::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 1);
  offset = cdr_size::AfterPrimitive(offset, 1);
  return offset - current_alignment;
}

// Same walk as the maximum but with actual lengths, so an all-empty sample from offset 0 takes 6 ×
// 4 + 4 + 1 + 1 = 30 bytes. Field order and types here must stay in step with the maximum and both
// stream functions.
size_t JointCommands::getCdrSerializedSize(const JointCommands& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.torque_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.position_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.velocity_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.acceleration_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.max_vel_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.max_acc_.size());
  offset = cdr_size::AfterPrimitive(offset, 4);
  // The two bools are single bytes, so the body can end off a 4-byte boundary and the next field
  // of an enclosing message may need padding.
  offset = cdr_size::AfterPrimitive(offset, 1);
  offset = cdr_size::AfterPrimitive(offset, 1);
  return offset - current_alignment;
}

// Each vector goes out as a count followed by its elements; this order defines the wire layout
// that deserialize() reads back.
void JointCommands::serialize(eprosima::fastcdr::Cdr& cdr) const {
  tavrel::msgs::WriteSequence(cdr, torque_);
  tavrel::msgs::WriteSequence(cdr, position_);
  tavrel::msgs::WriteSequence(cdr, velocity_);
  tavrel::msgs::WriteSequence(cdr, acceleration_);
  tavrel::msgs::WriteSequence(cdr, max_vel_);
  tavrel::msgs::WriteSequence(cdr, max_acc_);
  cdr << friction_comp_scale_;
  cdr << disable_gravity_comp_;
  cdr << disable_soft_limit_;
}

void JointCommands::deserialize(eprosima::fastcdr::Cdr& cdr) {
  tavrel::msgs::ReadSequence(cdr, torque_);
  tavrel::msgs::ReadSequence(cdr, position_);
  tavrel::msgs::ReadSequence(cdr, velocity_);
  tavrel::msgs::ReadSequence(cdr, acceleration_);
  tavrel::msgs::ReadSequence(cdr, max_vel_);
  tavrel::msgs::ReadSequence(cdr, max_acc_);
  // The scalars follow all six sequences, so a stream that fails inside a sequence leaves them at
  // their prior values.
  cdr >> friction_comp_scale_;
  cdr >> disable_gravity_comp_;
  cdr >> disable_soft_limit_;
}

}  // namespace mox_msgs::msg
