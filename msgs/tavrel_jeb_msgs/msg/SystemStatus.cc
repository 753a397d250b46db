// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/SystemStatus.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// std::array compares element by element, so a single differing input flag makes two statuses
// unequal.
bool SystemStatus::operator==(const SystemStatus& other) const {
  return system_state_ == other.system_state_ &&
         safety_state_ == other.safety_state_ &&
         safety_inputs_ == other.safety_inputs_ &&
         digital_inputs_ == other.digital_inputs_;
}

// Two 2-byte states are followed by bool arrays of 8 and 18 one-byte elements. Every field is
// fixed, so no bound is involved.
size_t SystemStatus::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 2);
  offset = cdr_size::AfterPrimitive(offset, 2);
  offset = cdr_size::AfterArray(offset, 1, 8);
  offset = cdr_size::AfterArray(offset, 1, 18);
  return offset - current_alignment;
}

size_t SystemStatus::getCdrSerializedSize(const SystemStatus& data, size_t current_alignment) {
  // No field varies in length, so the exact size is the maximum computed above.
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

void SystemStatus::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << system_state_;
  cdr << safety_state_;
  cdr << safety_inputs_;
  cdr << digital_inputs_;
}

// The bool arrays are read through ReadBoolArray, while serialize writes them with <<. Both sides
// must still agree on 8 and then 18 elements, in this order.
void SystemStatus::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> system_state_;
  cdr >> safety_state_;
  tavrel::msgs::ReadBoolArray(cdr, safety_inputs_);
  tavrel::msgs::ReadBoolArray(cdr, digital_inputs_);
}

}  // namespace tavrel_jeb_msgs::msg
