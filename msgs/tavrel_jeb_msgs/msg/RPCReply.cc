// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/RPCReply.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// All four fields must match, including every string and float in the two containers.
bool RPCReply::operator==(const RPCReply& other) const {
  return request_id_ == other.request_id_ &&
         success_ == other.success_ &&
         string_container_ == other.string_container_ &&
         float_container_ == other.float_container_;
}

// The 2-byte request_id and the 1-byte success come first, followed by the count of the string
// sequence.
size_t RPCReply::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 2);
  offset = cdr_size::AfterPrimitive(offset, 1);
  offset = cdr_size::AfterSequenceCount(offset);
  // Each string's size depends on the offset at which it starts. That is why the 100 strings of up
  // to 255 characters are added one at a time rather than multiplied.
  for (size_t i = 0; i < 100; ++i) {
    offset = cdr_size::AfterString(offset, 255);
  }
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  return offset - current_alignment;
}

// This is the same walk as the maximum, but using the strings' actual lengths and the float
// vector's actual count. An empty string_container adds only its count.
size_t RPCReply::getCdrSerializedSize(const RPCReply& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 2);
  offset = cdr_size::AfterPrimitive(offset, 1);
  offset = cdr_size::AfterSequenceCount(offset);
  for (const auto& element : data.string_container_) {
    offset = cdr_size::AfterString(offset, element.size());
  }
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.float_container_.size());
  return offset - current_alignment;
}

// Primitives go through the stream operators and sequences through WriteSequence. The order
// matches both size functions and deserialize.
void RPCReply::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << request_id_;
  cdr << success_;
  tavrel::msgs::WriteSequence(cdr, string_container_);
  tavrel::msgs::WriteSequence(cdr, float_container_);
}

void RPCReply::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> request_id_;
  cdr >> success_;
  tavrel::msgs::ReadSequence(cdr, string_container_);
  tavrel::msgs::ReadSequence(cdr, float_container_);
}

}  // namespace tavrel_jeb_msgs::msg
