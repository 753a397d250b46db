// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.
#include "msgs/tavrel_jeb_msgs/msg/EventLog.h"

#include <fastcdr/Cdr.h>

#include "msgs/cdr_helpers.h"

namespace tavrel_jeb_msgs::msg {

namespace cdr_size = tavrel::msgs::cdr_size;

// Compares both numeric fields and all four strings; any difference in length or content makes the
// samples unequal.
bool EventLog::operator==(const EventLog& other) const {
  return level_ == other.level_ &&
         id_ == other.id_ &&
         description_ == other.description_ &&
         consequences_ == other.consequences_ &&
         probable_causes_ == other.probable_causes_ &&
         recommended_actions_ == other.recommended_actions_;
}

// level_ is sized as 2 bytes and id_ as 4 bytes, followed by four strings each bounded at 255
// characters. Under CDR alignment, starting at offset 0 the 4-byte id begins at offset 4, after 2
// bytes of padding.
size_t EventLog::getMaxCdrSerializedSize(size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 2);
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterString(offset, 255);
  offset = cdr_size::AfterString(offset, 255);
  offset = cdr_size::AfterString(offset, 255);
  offset = cdr_size::AfterString(offset, 255);
  return offset - current_alignment;
}

// The two numeric fields always take the same space; each string is sized from its current size(),
// which counts characters without a terminator.
size_t EventLog::getCdrSerializedSize(const EventLog& data, size_t current_alignment) {
  size_t offset = current_alignment;
  offset = cdr_size::AfterPrimitive(offset, 2);
  offset = cdr_size::AfterPrimitive(offset, 4);
  offset = cdr_size::AfterString(offset, data.description_.size());
  offset = cdr_size::AfterString(offset, data.consequences_.size());
  offset = cdr_size::AfterString(offset, data.probable_causes_.size());
  offset = cdr_size::AfterString(offset, data.recommended_actions_.size());
  return offset - current_alignment;
}

// The field order is level, id, then four strings, and deserialize() and both size functions must
// follow it. A string longer than 255 characters makes the body larger than
// getMaxCdrSerializedSize reports.
void EventLog::serialize(eprosima::fastcdr::Cdr& cdr) const {
  cdr << level_;
  cdr << id_;
  cdr << description_;
  cdr << consequences_;
  cdr << probable_causes_;
  cdr << recommended_actions_;
}

// Reads the fields in the order serialize() wrote them, replacing each string's previous contents.
void EventLog::deserialize(eprosima::fastcdr::Cdr& cdr) {
  cdr >> level_;
  cdr >> id_;
  cdr >> description_;
  cdr >> consequences_;
  cdr >> probable_causes_;
  cdr >> recommended_actions_;
}

}  // namespace tavrel_jeb_msgs::msg
