// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/mox_msgs/msg/SystemStatus.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace mox_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

bool SystemStatus::operator==(const SystemStatus& other) const {
  return program_running_ == other.program_running_ &&
         timeliness_failures_ == other.timeliness_failures_ &&
         ctrl_mode_ == other.ctrl_mode_;
}

// All three fields are fixed-size, so the maximum is also the exact size; if each primitive is
// aligned to its own size, as in classic CDR, then from offset 0 the bool ends at 1, the uint64_t
// is padded to 8 and ends at 16, and the uint16_t ends at 18.
size_t SystemStatus::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 1);
  offset = cdr_size::AfterPrimitive(offset, 8);
  offset = cdr_size::AfterPrimitive(offset, 2);
  return offset - current_alignment;
}

size_t SystemStatus::getCdrSerializedSize(const SystemStatus& data, size_t current_alignment) {
  static_cast<void>(data);  // every value of this type has the same size
  return getMaxCdrSerializedSize(current_alignment);
}

void SystemStatus::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << program_running_;
  cdr << timeliness_failures_;
  cdr << ctrl_mode_;
}

// Must read in the write order of serialize(): bool, uint64_t, uint16_t.
void SystemStatus::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> program_running_;
  cdr >> timeliness_failures_;
  cdr >> ctrl_mode_;
}

}  // namespace mox_msgs::msg
