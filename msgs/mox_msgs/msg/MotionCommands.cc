// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/MotionCommands.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Nested messages use their own operator==, and the two lists compare element by element, so they
// must match in length and order.
bool MotionCommands::operator==(const MotionCommands& other) const {
  return sequence_num_ == other.sequence_num_ &&
         joint_commands_ == other.joint_commands_ &&
         cartesian_commands_ == other.cartesian_commands_ &&
         cartesian_multi_commands_ == other.cartesian_multi_commands_ &&
         joint_multi_positions_ == other.joint_multi_positions_;
}

// Starts with the 8-byte sequence_num, then passes the running offset into each nested size so its
// padding is counted: JointCommands at its bound ends at offset 2438, so the embedded
// CartesianCommands gets 2 padding bytes before its first float.
size_t MotionCommands::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 8);
  offset += JointCommands::getMaxCdrSerializedSize(offset);
  offset += CartesianCommands::getMaxCdrSerializedSize(offset);
  offset = cdr_size::AfterSequenceCount(offset);
  // Sized one element at a time at the bound of 100, because each element's size depends on the
  // offset where it starts.
  for (size_t i = 0; i < 100; ++i) {
    offset += CartesianCommands::getMaxCdrSerializedSize(offset);
  }
  offset = cdr_size::AfterSequenceCount(offset);
  for (size_t i = 0; i < 100; ++i) {
    // Each of the 100 inner lists is taken at its own bound of 100 floats, 404 bytes with its
    // count.
    offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  }
  return offset - current_alignment;
}

size_t MotionCommands::getCdrSerializedSize(const MotionCommands& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 8);
  // With an empty JointCommands (30 bytes) starting at 8, the CartesianCommands begins at 38 and
  // counts as 118 bytes including 2 padding bytes.
  offset += JointCommands::getCdrSerializedSize(data.joint_commands_, offset);
  offset += CartesianCommands::getCdrSerializedSize(data.cartesian_commands_, offset);
  offset = cdr_size::AfterSequenceCount(offset);
  for (const auto& element : data.cartesian_multi_commands_) {
    offset += CartesianCommands::getCdrSerializedSize(element, offset);
  }
  offset = cdr_size::AfterSequenceCount(offset);
  for (const auto& element : data.joint_multi_positions_) {
    // Each inner vector adds its own count plus its floats, so an empty inner list still costs 4
    // bytes.
    offset = cdr_size::AfterPrimitiveSequence(offset, 4, element.size());
  }
  return offset - current_alignment;
}

void MotionCommands::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << sequence_num_;
  joint_commands_.serialize(cdr);
  cartesian_commands_.serialize(cdr);
  tavrel::msgs::WriteSequence(cdr, cartesian_multi_commands_);
  tavrel::msgs::WriteSequence(cdr, joint_multi_positions_);
}

void MotionCommands::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> sequence_num_;
  joint_commands_.deserialize(cdr);
  cartesian_commands_.deserialize(cdr);
  // 116 is the body of one CartesianCommands from a 4-aligned offset (28 + 3 × 24 + 16), the
  // smallest room an element can take on the wire.
  tavrel::msgs::ReadSequence(cdr, cartesian_multi_commands_, /*min_element_bytes=*/116);
  tavrel::msgs::ReadSequence(cdr, joint_multi_positions_);
}

}  // namespace mox_msgs::msg
