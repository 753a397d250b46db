// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/RPCRequest.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

bool RPCRequest::operator==(const RPCRequest& other) const {
  return request_id_ == other.request_id_;
}

size_t RPCRequest::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 2);
  return offset - current_alignment;
}

size_t RPCRequest::getCdrSerializedSize(const RPCRequest& data, size_t current_alignment) {
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

void RPCRequest::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << request_id_;
}

void RPCRequest::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> request_id_;
}

}  // namespace tavrel_jeb_msgs::msg
