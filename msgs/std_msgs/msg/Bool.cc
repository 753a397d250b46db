// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/std_msgs/msg/Bool.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace std_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

bool Bool::operator==(const Bool& other) const {
  return data_ == other.data_;
}

size_t Bool::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 1);
  return offset - current_alignment;
}

size_t Bool::getCdrSerializedSize(const Bool& data, size_t current_alignment) {
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

void Bool::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << data_;
}

void Bool::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> data_;
}

}  // namespace std_msgs::msg
