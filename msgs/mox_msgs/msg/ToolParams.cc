// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/ToolParams.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Floats compare with ==, so a NaN in any float field makes a value unequal to itself.
bool ToolParams::operator==(const ToolParams& other) const {
  return name_ == other.name_ &&
         mass_ == other.mass_ &&
         CoM_ == other.CoM_ &&
         inertia_ == other.inertia_ &&
         tcp_location_ == other.tcp_location_;
}

// name_ is the only variable-length field, charged at 255 characters; the three float arrays carry
// no count prefix, so their size is fixed at 3, 6 and 7 elements of 4 bytes.
size_t ToolParams::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterString(offset, 255);
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterArray(offset, 4, 3);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterArray(offset, 4, 7);
  return offset - current_alignment;
}

// Differs from the maximum only in using name_'s real length, so two values with names of equal
// length have equal sizes.
size_t ToolParams::getCdrSerializedSize(const ToolParams& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterString(offset, data.name_.size());
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterArray(offset, 4, 3);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterArray(offset, 4, 7);
  return offset - current_alignment;
}

void ToolParams::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << name_;
  cdr << mass_;
  cdr << CoM_;
  cdr << inertia_;
  cdr << tcp_location_;
}

// Reads back in the order serialize() writes, name first.
void ToolParams::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> name_;
  cdr >> mass_;
  cdr >> CoM_;
  cdr >> inertia_;
  cdr >> tcp_location_;
}

}  // namespace mox_msgs::msg
