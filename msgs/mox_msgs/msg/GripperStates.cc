// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/GripperStates.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

bool GripperStates::operator==(const GripperStates& other) const {
  return width_ == other.width_ &&
         force_ == other.force_ &&
         is_moving_ == other.is_moving_;
}

size_t GripperStates::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 1);
  return offset - current_alignment;
}

size_t GripperStates::getCdrSerializedSize(const GripperStates& data, size_t current_alignment) {
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

void GripperStates::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << width_;
  cdr << force_;
  cdr << is_moving_;
}

void GripperStates::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> width_;
  cdr >> force_;
  cdr >> is_moving_;
}

}  // namespace mox_msgs::msg
