// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamData.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Compares the four nested messages in wire order with each member's own operator== and stops at
// the first mismatch.
bool AllBasicStreamData::operator==(const AllBasicStreamData& other) const {
  return system_status_ == other.system_status_ &&
         joint_ == other.joint_ &&
         cartesian_ == other.cartesian_ &&
         server_time_ == other.server_time_;
}

// Each nested call gets the running offset, so any padding inside a member depends on where the
// earlier members ended. Subtracting current_alignment at the end leaves only the bytes this
// message adds, padding included.
size_t AllBasicStreamData::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset += SystemStatus::getMaxCdrSerializedSize(offset);
  offset += BasicJointData::getMaxCdrSerializedSize(offset);
  offset += BasicCartesianData::getMaxCdrSerializedSize(offset);
  offset += builtin_interfaces::msg::Time::getMaxCdrSerializedSize(offset);
  return offset - current_alignment;
}

// Uses the same chain as the maximum but with each member's actual size, so the member order must
// stay the same as in serialize().
size_t AllBasicStreamData::getCdrSerializedSize(const AllBasicStreamData& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset += SystemStatus::getCdrSerializedSize(data.system_status_, offset);
  offset += BasicJointData::getCdrSerializedSize(data.joint_, offset);
  offset += BasicCartesianData::getCdrSerializedSize(data.cartesian_, offset);
  offset += builtin_interfaces::msg::Time::getCdrSerializedSize(data.server_time_, offset);
  return offset - current_alignment;
}

// The call order here defines the wire layout and must match deserialize() and both size
// functions.
void AllBasicStreamData::serialize(eprosima::fastcdr::Cdr& cdr) const {
  system_status_.serialize(cdr);
  joint_.serialize(cdr);
  cartesian_.serialize(cdr);
  server_time_.serialize(cdr);
}

// Reads each nested message in the order serialize() wrote it, delegating to that member's own
// deserialize.
void AllBasicStreamData::deserialize(eprosima::fastcdr::Cdr& cdr) {
  system_status_.deserialize(cdr);
  joint_.deserialize(cdr);
  cartesian_.deserialize(cdr);
  server_time_.deserialize(cdr);
}

}  // namespace tavrel_jeb_msgs::msg
