// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/RealtimeStates.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

bool RealtimeStates::operator==(const RealtimeStates& other) const {
  return system_status_ == other.system_status_ &&
         gripper_states_ == other.gripper_states_;
}

size_t RealtimeStates::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset += SystemStatus::getMaxCdrSerializedSize(offset);
  offset += GripperStates::getMaxCdrSerializedSize(offset);
  return offset - current_alignment;
}

size_t RealtimeStates::getCdrSerializedSize(const RealtimeStates& data, size_t current_alignment) {
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

void RealtimeStates::serialize(eprosima::fastcdr::Cdr& cdr) const {
  system_status_.serialize(cdr);
  gripper_states_.serialize(cdr);
}

void RealtimeStates::deserialize(eprosima::fastcdr::Cdr& cdr) {
  system_status_.deserialize(cdr);
  gripper_states_.deserialize(cdr);
}

}  // namespace mox_msgs::msg
