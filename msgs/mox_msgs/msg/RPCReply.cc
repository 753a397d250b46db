// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/RPCReply.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Equality covers every field, the nested ToolParams included; vectors compare by length and then
// element by element.
bool RPCReply::operator==(const RPCReply& other) const {
  return procedure_id_ == other.procedure_id_ &&
         success_ == other.success_ &&
         int_container_ == other.int_container_ &&
         float_container_ == other.float_container_ &&
         string_container_ == other.string_container_ &&
         raw_bytes_container_ == other.raw_bytes_container_ &&
         tool_params_ == other.tool_params_;
}

// Charges each sequence and string at its bound (100 ints, 100 floats, 100 strings of 255
// characters, 1000000 raw bytes), in the order serialize() writes them.
size_t RPCReply::getMaxCdrSerializedSize(size_t current_alignment) {
  // Kept as an absolute position, not a length, because CDR padding before a field depends on
  // where that field falls in the stream.
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 1);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, 100);
  // The string count is added once; then each bound string is added in turn so its own padding is
  // included.
  offset = cdr_size::AfterSequenceCount(offset);
  for (size_t i = 0; i < 100; ++i) {
    offset = cdr_size::AfterString(offset, 255);
  }
  offset = cdr_size::AfterPrimitiveSequence(offset, 1, 1000000);
  // The nested call returns a length measured from the offset it is given, so it is added, not
  // assigned.
  offset += ToolParams::getMaxCdrSerializedSize(offset);
  return offset - current_alignment;
}

size_t RPCReply::getCdrSerializedSize(const RPCReply& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterPrimitive(offset, 1);
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.int_container_.size());
  offset = cdr_size::AfterPrimitiveSequence(offset, 4, data.float_container_.size());
  // The count step runs even when string_container_ is empty, so an empty list still costs its
  // count prefix.
  offset = cdr_size::AfterSequenceCount(offset);
  for (const auto& element : data.string_container_) {
    offset = cdr_size::AfterString(offset, element.size());
  }
  offset = cdr_size::AfterPrimitiveSequence(offset, 1, data.raw_bytes_container_.size());
  offset += ToolParams::getCdrSerializedSize(data.tool_params_, offset);
  return offset - current_alignment;
}

void RPCReply::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << procedure_id_;
  cdr << success_;
  tavrel::msgs::WriteSequence(cdr, int_container_);
  tavrel::msgs::WriteSequence(cdr, float_container_);
  tavrel::msgs::WriteSequence(cdr, string_container_);
  tavrel::msgs::WriteSequence(cdr, raw_bytes_container_);
  tool_params_.serialize(cdr);
}

// Must read in exactly the order serialize() writes; swapping two lines here would misread every
// later field.
void RPCReply::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> procedure_id_;
  cdr >> success_;
  tavrel::msgs::ReadSequence(cdr, int_container_);
  tavrel::msgs::ReadSequence(cdr, float_container_);
  tavrel::msgs::ReadSequence(cdr, string_container_);
  tavrel::msgs::ReadSequence(cdr, raw_bytes_container_);
  tool_params_.deserialize(cdr);
}

}  // namespace mox_msgs::msg
