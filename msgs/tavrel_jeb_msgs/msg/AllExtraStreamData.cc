// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/AllExtraStreamData.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Compares the two nested messages with their own operator== and stops at the first mismatch.
bool AllExtraStreamData::operator==(const AllExtraStreamData& other) const {
  return joint_ == other.joint_ &&
         cartesian_ == other.cartesian_;
}

// The cartesian part's maximum is taken at the offset where the joint part's maximum ends, so its
// padding follows from that position.
size_t AllExtraStreamData::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset += ExtraJointData::getMaxCdrSerializedSize(offset);
  offset += ExtraCartesianData::getMaxCdrSerializedSize(offset);
  return offset - current_alignment;
}

// Uses the actual sizes of both parts in the same order serialize() writes them.
size_t AllExtraStreamData::getCdrSerializedSize(const AllExtraStreamData& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset += ExtraJointData::getCdrSerializedSize(data.joint_, offset);
  offset += ExtraCartesianData::getCdrSerializedSize(data.cartesian_, offset);
  return offset - current_alignment;
}

// Joint data comes first and cartesian data second; deserialize() and both size functions depend
// on this order.
void AllExtraStreamData::serialize(eprosima::fastcdr::Cdr& cdr) const {
  joint_.serialize(cdr);
  cartesian_.serialize(cdr);
}

void AllExtraStreamData::deserialize(eprosima::fastcdr::Cdr& cdr) {
  joint_.deserialize(cdr);
  cartesian_.deserialize(cdr);
}

}  // namespace tavrel_jeb_msgs::msg
