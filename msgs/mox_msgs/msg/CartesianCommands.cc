// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/CartesianCommands.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Fields compare with float ==, so a sample holding a NaN never equals even itself, while 0.0f and
// -0.0f compare equal.
bool CartesianCommands::operator==(const CartesianCommands& other) const {
  return pose_ == other.pose_ &&
         wrench_ == other.wrench_ &&
         velocity_ == other.velocity_ &&
         acceleration_ == other.acceleration_ &&
         max_linear_vel_ == other.max_linear_vel_ &&
         max_angular_vel_ == other.max_angular_vel_ &&
         max_linear_acc_ == other.max_linear_acc_ &&
         max_angular_acc_ == other.max_angular_acc_;
}

// Every field has a fixed length, so this bound is also the exact size. From a 4-aligned start
// there is no padding: 28 + 3 × 24 + 16 = 116 bytes, the same figure MotionCommands passes when
// reading its list of these.
size_t CartesianCommands::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterArray(offset, 4, 7);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 4);
  return offset - current_alignment;
}

// Ignoring data holds only while no field has variable length; a sequence or string field here
// would need its actual size summed, as JointCommands does.
size_t CartesianCommands::getCdrSerializedSize(const CartesianCommands& data, size_t current_alignment) {
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

// This order must match deserialize() and both size functions, because the CDR body carries no
// field names or tags.
void CartesianCommands::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << pose_;
  cdr << wrench_;
  cdr << velocity_;
  cdr << acceleration_;
  cdr << max_linear_vel_;
  cdr << max_angular_vel_;
  cdr << max_linear_acc_;
  cdr << max_angular_acc_;
}

void CartesianCommands::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> pose_;
  cdr >> wrench_;
  cdr >> velocity_;
  cdr >> acceleration_;
  cdr >> max_linear_vel_;
  cdr >> max_angular_vel_;
  cdr >> max_linear_acc_;
  cdr >> max_angular_acc_;
}

}  // namespace mox_msgs::msg
