// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/builtin_interfaces/msg/Time.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace builtin_interfaces::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

bool Time::operator==(const Time& other) const {
  return sec_ == other.sec_ &&
         nanosec_ == other.nanosec_;
}

size_t Time::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 4);
  return offset - current_alignment;
}

size_t Time::getCdrSerializedSize(const Time& data, size_t current_alignment) {
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

void Time::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << sec_;
  cdr << nanosec_;
}

void Time::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> sec_;
  cdr >> nanosec_;
}

}  // namespace builtin_interfaces::msg
