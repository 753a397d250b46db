// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/BasicCartesianData.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Compares all six fixed-length arrays element by element through std::array operator==.
bool BasicCartesianData::operator==(const BasicCartesianData& other) const {
  return tcp_pose_ == other.tcp_pose_ &&
         tcp_velocity_ == other.tcp_velocity_ &&
         flange_pose_ == other.flange_pose_ &&
         ft_sensor_raw_ == other.ft_sensor_raw_ &&
         ext_wrench_in_tcp_ == other.ext_wrench_in_tcp_ &&
         ext_wrench_in_tcp_raw_ == other.ext_wrench_in_tcp_raw_;
}

// Each call passes element size 4 for float and the array length from the header: 7 for both poses
// and 6 for the other four fields. If an array length changes in the header, the matching count
// here must change with it.
size_t BasicCartesianData::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterArray(offset, 4, 7);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterArray(offset, 4, 7);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterArray(offset, 4, 6);
  offset = cdr_size::AfterArray(offset, 4, 6);
  return offset - current_alignment;
}

size_t BasicCartesianData::getCdrSerializedSize(const BasicCartesianData& data, size_t current_alignment) {
  // The actual size ignores `data` because every member is a fixed-length array. This holds only
  // while no member becomes a sequence or string.
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

// The array order here is the wire layout and must match deserialize() and
// getMaxCdrSerializedSize.
void BasicCartesianData::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << tcp_pose_;
  cdr << tcp_velocity_;
  cdr << flange_pose_;
  cdr << ft_sensor_raw_;
  cdr << ext_wrench_in_tcp_;
  cdr << ext_wrench_in_tcp_raw_;
}

// Overwrites each array in place in the order serialize() wrote them.
void BasicCartesianData::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> tcp_pose_;
  cdr >> tcp_velocity_;
  cdr >> flange_pose_;
  cdr >> ft_sensor_raw_;
  cdr >> ext_wrench_in_tcp_;
  cdr >> ext_wrench_in_tcp_raw_;
}

}  // namespace tavrel_jeb_msgs::msg
