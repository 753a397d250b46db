// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/ExtraCartesianData.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Arrays are compared element by element with float ==, so a NaN anywhere makes a value unequal
// even to itself.
bool ExtraCartesianData::operator==(const ExtraCartesianData& other) const {
  return tcp_pose_des_ == other.tcp_pose_des_ &&
         tcp_velocity_des_ == other.tcp_velocity_des_ &&
         wrench_des_in_ctrl_frame_ == other.wrench_des_in_ctrl_frame_;
}

// There are three float arrays of 7, 6 and 6 elements at 4 bytes each. These steps must follow
// serialize's order, because each field's padding depends on where the previous field ended.
size_t ExtraCartesianData::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterArray(offset, 4, 7);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterArray(offset, 4, 6);
  return offset - current_alignment;
}

size_t ExtraCartesianData::getCdrSerializedSize(const ExtraCartesianData& data, size_t current_alignment) {
  // The arrays have fixed lengths, so the exact size always equals the maximum and `data` need not
  // be inspected.
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

void ExtraCartesianData::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << tcp_pose_des_;
  cdr << tcp_velocity_des_;
  cdr << wrench_des_in_ctrl_frame_;
}

// Reads in the same order that serialize writes. Reordering here would shift every later field and
// misread it.
void ExtraCartesianData::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> tcp_pose_des_;
  cdr >> tcp_velocity_des_;
  cdr >> wrench_des_in_ctrl_frame_;
}

}  // namespace tavrel_jeb_msgs::msg
