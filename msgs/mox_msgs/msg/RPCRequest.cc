// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/RPCRequest.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Equality covers every field, long_string_arg_ and the nested ToolParams included.
bool RPCRequest::operator==(const RPCRequest& other) const {
  return procedure_id_ == other.procedure_id_ &&
         int_args_ == other.int_args_ &&
         float_args_ == other.float_args_ &&
         string_args_ == other.string_args_ &&
         long_string_arg_ == other.long_string_arg_ &&
         raw_bytes_arg_ == other.raw_bytes_arg_ &&
         tool_params_ == other.tool_params_;
}

// Worst case: procedure_id_ here is 2 bytes, not 4 as in RPCReply, and long_string_arg_ is charged
// at its 10000-character capacity, besides the same bounds of 100 elements, 255-character strings
// and 1000000 raw bytes.
size_t RPCRequest::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 2);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  // One count for the string list, then each of the 100 strings at 255 characters.
  offset = cdr_size::AfterSequenceCount(offset);
  for (size_t i = 0; i < 100; ++i) {
    offset = cdr_size::AfterString(offset, 255);
  }
  offset = cdr_size::AfterString(offset, 10000);
  offset = cdr_size::AfterPrimitiveSequence(offset, 1, 1000000);
  // ToolParams reports a length from the offset it is given, so the result is added.
  offset += ToolParams::getMaxCdrSerializedSize(offset);
  return offset - current_alignment;
}

size_t RPCRequest::getCdrSerializedSize(const RPCRequest& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 2);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.int_args_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.float_args_.size());
  offset = cdr_size::AfterSequenceCount(offset);
  for (const auto& element : data.string_args_) {
    offset = cdr_size::AfterString(offset, element.size());
  }
  // Uses the fixed_string's current length, matching the text serialize() writes through c_str().
  offset = cdr_size::AfterString(offset, data.long_string_arg_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 1, data.raw_bytes_arg_.size());
  offset += ToolParams::getCdrSerializedSize(data.tool_params_, offset);
  return offset - current_alignment;
}

void RPCRequest::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << procedure_id_;
  tavrel::msgs::WriteSequence(cdr, int_args_);
  tavrel::msgs::WriteSequence(cdr, float_args_);
  tavrel::msgs::WriteSequence(cdr, string_args_);
  // Written as a C string through c_str(); deserialize() reads it back with ReadFixedString into
  // the same fixed_string type.
  cdr << long_string_arg_.c_str();
  tavrel::msgs::WriteSequence(cdr, raw_bytes_arg_);
  tool_params_.serialize(cdr);
}

// Reads fields in the write order of serialize(); any reorder on one side must be made on the
// other and in both size functions.
void RPCRequest::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> procedure_id_;
  tavrel::msgs::ReadSequence(cdr, int_args_);
  tavrel::msgs::ReadSequence(cdr, float_args_);
  tavrel::msgs::ReadSequence(cdr, string_args_);
  tavrel::msgs::ReadFixedString(cdr, long_string_arg_);
  tavrel::msgs::ReadSequence(cdr, raw_bytes_arg_);
  tool_params_.deserialize(cdr);
}

}  // namespace mox_msgs::msg
