// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/ExtraJointData.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

bool ExtraJointData::operator==(const ExtraJointData& other) const {
  return position_des_ == other.position_des_ &&
         velocity_des_ == other.velocity_des_;
}

// Each vector is counted at its bound of 100 floats, in the same position-then-velocity order as
// the wire.
size_t ExtraJointData::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  return offset - current_alignment;
}

// The size follows the vectors' current element counts. Unlike the fixed-size types, the result
// changes whenever either vector is resized.
size_t ExtraJointData::getCdrSerializedSize(const ExtraJointData& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.position_des_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.velocity_des_.size());
  return offset - current_alignment;
}

// Position comes before velocity on the wire. deserialize and both size functions must keep that
// same order.
void ExtraJointData::serialize(eprosima::fastcdr::Cdr& cdr) const {
  tavrel::msgs::WriteSequence(cdr, position_des_);
  tavrel::msgs::WriteSequence(cdr, velocity_des_);
}

void ExtraJointData::deserialize(eprosima::fastcdr::Cdr& cdr) {
  tavrel::msgs::ReadSequence(cdr, position_des_);
  tavrel::msgs::ReadSequence(cdr, velocity_des_);
}

}  // namespace tavrel_jeb_msgs::msg
